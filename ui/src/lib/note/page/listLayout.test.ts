// The long list's layout: positions from estimated and measured heights, the items that meet a
// stretch of the list, and the space that stands in for the items not shown.
import { describe, expect, it } from 'vitest';
import { ListLayout } from './listLayout';

// Five items 100 high, 10 apart: tops 0, 110, 220, 330, 440; the list is 540 high.
const five = () => new ListLayout([100, 100, 100, 100, 100], 10);

describe('ListLayout', () => {
  it.each([
    ['the top of the list', 0, 150, [0, 2]],
    ['a stretch inside one item', 120, 130, [1, 2]],
    ['a stretch inside a gap', 212, 218, [2, 2]],
    ['a stretch that ends on an item top', 0, 110, [0, 1]],
    ['the end of the list', 500, 2000, [4, 5]],
    ['past the end', 600, 700, [5, 5]],
  ])('finds the items that meet %s', (_name, from, to, expected) => {
    expect(five().range(from, to)).toEqual(expected);
  });

  it('moves the items after a measured one, and keeps the shown and the stand-in space equal to the whole', () => {
    const layout = five();
    expect(layout.measure(1, 300)).toBe(true);
    expect(layout.measure(1, 300)).toBe(false);
    expect(layout.measure(9, 300)).toBe(false);
    expect([layout.top(1), layout.top(2), layout.total()]).toEqual([110, 420, 740]);
    expect(layout.range(400, 430)).toEqual([1, 3]);
    for (const [first, end] of [[0, 5], [1, 3], [4, 5], [2, 2], [0, 0]]) {
      const { before, after } = layout.padding(first, end);
      let shown = first < end ? -layout.gap : 0;
      for (let i = first; i < end; ++i) shown += layout.height(i) + layout.gap;
      expect(before + shown + after, `[${first}, ${end})`).toBe(layout.total());
    }
  });

  it('agrees with a plain pass over the heights after measurements, on lists of awkward lengths', () => {
    let seed = 7;
    const next = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) % n);
    for (const count of [1, 2, 3, 37, 64, 100]) {
      const heights = Array.from({ length: count }, () => 20 + next(200));
      const layout = new ListLayout(heights, 16);
      for (let m = 0; m < count; ++m) {
        const i = next(count);
        heights[i] = next(3) === 0 ? 0 : 10 + next(300);
        layout.measure(i, heights[i]);
      }
      const tops = [0];
      for (const h of heights) tops.push(tops.at(-1)! + h + 16);
      const plainRange = (from: number, to: number) => {
        let first = 0;
        while (first < count && tops[first] + heights[first] <= from) ++first;
        let end = first;
        while (end < count && tops[end] < to) ++end;
        return [first, end];
      };
      expect(Array.from({ length: count + 1 }, (_, i) => layout.top(i)), `tops of ${count}`).toEqual(tops);
      for (let q = 0; q < 50; ++q) {
        const from = next(tops[count] + 100) - 50;
        const to = from + next(600);
        expect(layout.range(from, to), `${count} items, [${from}, ${to})`).toEqual(plainRange(from, to));
      }
    }
  });

  it('serves an empty list and a list of thousands', () => {
    expect(new ListLayout([], 16).range(0, 800)).toEqual([0, 0]);
    expect(new ListLayout([], 16).padding(0, 0)).toEqual({ before: 0, after: 0 });
    const long = new ListLayout(new Array(3000).fill(120), 16);
    expect(long.total()).toBe(3000 * 136 - 16);
    expect(long.range(long.total() - 800, long.total())).toEqual([2994, 3000]);
  });
});
