// The level bars' arithmetic: levels reduced to a fixed number of points, and the bars drawn
// from them.

/**
 * `detail` points from the levels: the mean of the absolute levels in each of `detail` equal
 * index ranges, or linear interpolation between neighbouring levels when there are fewer
 * levels than points.
 */
export function reduceLevels(levels: ArrayLike<number>, detail: number): number[] {
  const n = levels.length;
  const out = new Array<number>(detail).fill(0);
  if (n === 0 || detail <= 0) return out;
  if (n < detail) {
    for (let i = 0; i < detail; i++) {
      const x = detail === 1 ? 0 : (i * (n - 1)) / (detail - 1);
      const lo = Math.floor(x);
      const hi = Math.min(n - 1, lo + 1);
      out[i] = levels[lo] + (levels[hi] - levels[lo]) * (x - lo);
    }
    return out;
  }
  for (let i = 0; i < detail; i++) {
    const start = Math.floor((i * n) / detail);
    const end = Math.max(start + 1, Math.floor(((i + 1) * n) / detail));
    let sum = 0;
    for (let j = start; j < end; j++) sum += Math.abs(levels[j]);
    out[i] = sum / (end - start);
  }
  return out;
}

export interface Bar {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Points 4 to 9 as six bars on a canvas of the given height. */
export function levelBars(points: number[], height: number, barWidth: number, barSpacing: number, center: boolean): Bar[] {
  const bars: Bar[] = [];
  for (let i = 0; i < 6; i++) {
    const value = points[4 + i] ?? 0;
    const h = Math.max(1, value * height);
    bars.push({ x: i * (barWidth + barSpacing), y: center ? (height - h) / 2 : height - h, width: barWidth, height: h });
  }
  return bars;
}
