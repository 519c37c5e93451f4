// Where the items of a long list lie when only some of them are in the page: each item's
// height is its measured one once it has been shown, else the estimate it was given, and
// items are `gap` apart. The view asks which items meet the visible stretch and how much
// space stands in for the rest.
//
// Items are measured a few at a time while the list scrolls, among thousands: the running
// sums of (height + gap) are kept in a Fenwick tree, so a measurement, a position and the
// items of a stretch each cost O(log n) rather than a pass over the list.

export class ListLayout {
  private readonly heights: Float64Array;
  // sums[k] (k from 1): the (height + gap) of the items k - (k & -k) up to k - 1.
  private readonly sums: Float64Array;
  // The largest power of two not above count: the first step of a descent through the tree.
  private readonly topStep: number;

  constructor(
    estimates: ArrayLike<number>,
    readonly gap: number,
  ) {
    this.heights = Float64Array.from(estimates);
    const n = this.heights.length;
    this.sums = new Float64Array(n + 1);
    for (let k = 1; k <= n; ++k) {
      this.sums[k] += this.heights[k - 1] + gap;
      const parent = k + (k & -k);
      if (parent <= n) this.sums[parent] += this.sums[k];
    }
    let step = 1;
    while (step * 2 <= n) step *= 2;
    this.topStep = n === 0 ? 0 : step;
  }

  get count(): number {
    return this.heights.length;
  }

  height(index: number): number {
    return this.heights[index];
  }

  /** Records an item's measured height; true when that moved the items after it. */
  measure(index: number, height: number): boolean {
    if (index < 0 || index >= this.count || !(height >= 0) || this.heights[index] === height) return false;
    const delta = height - this.heights[index];
    this.heights[index] = height;
    for (let k = index + 1; k <= this.count; k += k & -k) this.sums[k] += delta;
    return true;
  }

  top(index: number): number {
    let sum = 0;
    for (let k = Math.max(0, Math.min(index, this.count)); k > 0; k -= k & -k) sum += this.sums[k];
    return sum;
  }

  /** The whole list's height. */
  total(): number {
    return this.count === 0 ? 0 : this.top(this.count) - this.gap;
  }

  /** [first, end): the items that meet the stretch [from, to) of the list. */
  range(from: number, to: number): [number, number] {
    // Items before `first` end at `from` or above it: top(first) - gap <= from.
    const first = this.itemsWithTop((top) => top <= from + this.gap);
    // Items from `end` on start at `to` or below it.
    const end = to <= 0 ? 0 : Math.min(this.count, this.itemsWithTop((top) => top < to) + 1);
    return [first, Math.max(first, end)];
  }

  /** The space before item `first` and after the item before `end`, when [first, end) are shown. */
  padding(first: number, end: number): { before: number; after: number } {
    if (first >= end) return { before: this.top(first), after: Math.max(0, this.total() - this.top(first)) };
    return { before: this.top(first), after: this.total() - (this.top(end) - this.gap) };
  }

  /** The largest k (0 to count) whose top(k) satisfies `fits`, which holds for all k up to some point. */
  private itemsWithTop(fits: (top: number) => boolean): number {
    let k = 0;
    let sum = 0;
    for (let step = this.topStep; step > 0; step >>= 1) {
      const next = k + step;
      if (next <= this.count && fits(sum + this.sums[next])) {
        k = next;
        sum += this.sums[next];
      }
    }
    return k;
  }
}
