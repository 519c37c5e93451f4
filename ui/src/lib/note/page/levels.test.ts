import { describe, expect, it } from 'vitest';
import { levelBars, reduceLevels } from './levels';

describe('level bars', () => {
  it.each([
    ['means of equal ranges', [1, 3, -2, 2], 2, [2, 2]],
    ['interpolates fewer levels than points', [0, 1], 5, [0, 0.25, 0.5, 0.75, 1]],
    ['a single zero stays flat', [0], 4, [0, 0, 0, 0]],
    ['no levels give zeros', [], 3, [0, 0, 0]],
  ])('%s', (_, levels, detail, points) => {
    expect(reduceLevels(levels, detail)).toEqual(points);
  });

  it('draws points 4 to 9, at least 1 high, centred or standing on the bottom', () => {
    const points = [9, 9, 9, 9, 0, 0.5, 1, 0, 0, 0.25, 9];
    const centred = levelBars(points, 40, 6, 6, true);
    expect(centred.map((b) => [b.x, b.height])).toEqual([
      [0, 1],
      [12, 20],
      [24, 40],
      [36, 1],
      [48, 1],
      [60, 10],
    ]);
    expect(centred[1].y).toBe(10);
    expect(levelBars(points, 40, 6, 6, false)[1].y).toBe(20);
  });
});
