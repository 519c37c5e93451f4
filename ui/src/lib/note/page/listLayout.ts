// Where the items of a long list lie when only some of them are in the page: each item's
// height is its measured one once it has been shown, else the estimate it was given, and
// items are `gap` apart. The view asks which items meet the visible stretch and how much
// space stands in for the rest.

export class ListLayout {
  private readonly heights: Float64Array;
  private tops: Float64Array | null = null; // tops[i]: item i's top; tops[count]: past the last gap

  constructor(
    estimates: ArrayLike<number>,
    readonly gap: number,
  ) {
    this.heights = Float64Array.from(estimates);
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
    this.heights[index] = height;
    this.tops = null;
    return true;
  }

  top(index: number): number {
    if (!this.tops) {
      const tops = new Float64Array(this.count + 1);
      for (let i = 0; i < this.count; ++i) tops[i + 1] = tops[i] + this.heights[i] + this.gap;
      this.tops = tops;
    }
    return this.tops[Math.max(0, Math.min(index, this.count))];
  }

  /** The whole list's height. */
  total(): number {
    return this.count === 0 ? 0 : this.top(this.count) - this.gap;
  }

  /** [first, end): the items that meet the stretch [from, to) of the list. */
  range(from: number, to: number): [number, number] {
    // The first item whose bottom is past `from`, then the first whose top is at `to` or past it.
    let lo = 0;
    let hi = this.count;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.top(mid) + this.heights[mid] <= from) lo = mid + 1;
      else hi = mid;
    }
    const first = lo;
    hi = this.count;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.top(mid) < to) lo = mid + 1;
      else hi = mid;
    }
    return [first, Math.max(first, lo)];
  }

  /** The space before item `first` and after the item before `end`, when [first, end) are shown. */
  padding(first: number, end: number): { before: number; after: number } {
    if (first >= end) return { before: this.top(first), after: Math.max(0, this.total() - this.top(first)) };
    return { before: this.top(first), after: this.total() - (this.top(end) - this.gap) };
  }
}
