// The player's shown time against a playing element whose time stands still, runs, or jumps.
import { describe, expect, it } from 'vitest';
import { PlayClock, STILL_MS } from './playClock';

/** Feeds the clock the element's time every 50 ms from a play at 0 ms; returns what it shows at each `at`. */
function shownAt(
  element: (ms: number) => number,
  at: number[],
  options: { rate?: (ms: number) => number; end?: number; seekAt?: number; ahead?: (ms: number) => boolean } = {},
) {
  const clock = new PlayClock();
  clock.restart(element(0), 0);
  const shown = new Map<number, number>();
  for (let ms = 50; ms <= Math.max(...at); ms += 50) {
    const value = ms === options.seekAt ? clock.restart(element(ms), ms) : clock.playing(element(ms), options.rate?.(ms) ?? 1, ms, options.end, options.ahead?.(ms) ?? true);
    if (at.includes(ms)) shown.set(ms, Math.round(value * 100) / 100);
  }
  return at.map((ms) => shown.get(ms));
}

describe('PlayClock', () => {
  it.each([
    { name: 'a running element is shown as it is', element: (ms: number) => 3 + ms / 1000, at: [1000, 5000], shown: [4, 8] },
    { name: 'a short stand-still is shown as it is', element: (ms: number) => (ms < 1000 ? 0 : (ms - 1000 + STILL_MS - 100) / 1000), at: [STILL_MS - 100], shown: [0] },
    { name: 'a stand-still runs on from where it stood', element: () => 2, at: [STILL_MS, 4000], shown: [2 + STILL_MS / 1000, 6] },
    { name: 'at twice the rate, twice as fast', element: () => 2, at: [4000], shown: [10], rate: () => 2 },
    { name: 'the rate changed while it stands', element: () => 0, at: [4000], shown: [5.95], rate: (ms: number) => (ms <= 2000 ? 1 : 2) },
    { name: 'never past the end', element: () => 9, at: [4000], shown: [10], end: 10 },
    // It stood for 3 s, then ran on from where it stood: held (where it was when the element moved)
    // until the element passes it.
    { name: 'held once it runs behind', element: (ms: number) => (ms < 3000 ? 1 : 1 + (ms - 3000) / 1000), at: [3000, 5000, 7000], shown: [4, 4.05, 5] },
    // It stood, then jumped ahead of what was shown: followed.
    { name: 'followed once it jumps ahead', element: (ms: number) => (ms < 3000 ? 1 : 5 + (ms - 3000) / 1000), at: [3000, 4000], shown: [5, 6] },
    // A buffering stall: no data ahead, the sound waits with the element's time.
    { name: 'a stall is shown as it stands', element: (ms: number) => (ms < 3000 ? 2 : 2 + (ms - 3000) / 1000), at: [2000, 4000], shown: [2, 3], ahead: (ms: number) => ms >= 3000 },
    { name: 'a stand-still after a stall runs on from when data came', element: () => 2, at: [3000], shown: [4], ahead: (ms: number) => ms > 1000 },
    { name: 'a stall while it runs on holds what was shown', element: () => 1, at: [2000, 4000], shown: [3, 3], ahead: (ms: number) => ms < 2000 },
    { name: 'a seek while it runs on is shown at once', element: (ms: number) => (ms < 3000 ? 1 : 0.5), at: [3000, 3100], shown: [0.5, 0.5], seekAt: 3000 },
  ])('$name', ({ element, at, shown, ...options }) => {
    expect(shownAt(element, at, options)).toEqual(shown);
  });
});
