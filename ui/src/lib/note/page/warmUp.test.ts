// The muted first start of a loaded media element: unheard, unseen by the player's own
// listeners, and leaving the element as the player expects it.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeMedia, type FakeMedia } from '$lib/note/testing/fakeMedia';
import { warmUp } from './warmUp';

let fake: FakeMedia | null = null;
afterEach(() => {
  fake?.remove();
  fake = null;
});

const settle = () => new Promise((resolve) => setTimeout(resolve, 20));

describe('warmUp', () => {
  it.each([
    { name: 'playable at once', ready: true, mutedBefore: false, position: 0 },
    { name: 'playable only later', ready: false, mutedBefore: false, position: 0 },
    { name: 'muted by its user before', ready: true, mutedBefore: true, position: 0 },
    { name: 'sought meanwhile', ready: true, mutedBefore: false, position: 42 },
  ])('plays it muted until its time moves, unseen, and leaves it paused where wanted: $name', async ({ ready, mutedBefore, position }) => {
    const f = (fake = fakeMedia({ ready }));
    f.media.muted = mutedBefore;
    await settle();
    f.heard.length = 0;

    const done = warmUp(f.media, f.root, { position: () => position, marginMs: 50 });
    if (!ready) setTimeout(() => f.becomeReady(), 30);
    await done;
    await settle();

    expect(f.played.length).toBeGreaterThan(0);
    expect(f.played.every((p) => p.muted)).toBe(true);
    expect(f.heard.filter((e) => e !== 'canplay')).toEqual([]);
    expect(f.media.paused).toBe(true);
    expect(f.media.muted).toBe(mutedBefore);
    expect(f.media.currentTime).toBe(position);
    // The player's listeners hear the element again.
    await f.media.play();
    f.media.pause();
    await settle();
    expect(f.heard).toEqual(expect.arrayContaining(['play', 'pause', 'timeupdate']));
  });

  it.each([
    // Twice the time it stood still (less the quarter of a stretch that still counts as running,
    // and a 10 ms step of the fake's clock and one of the sampling), and the margin.
    { name: 'its time runs throughout', stall: undefined, least: 100 },
    { name: 'its time stands still at the start (the server reads late)', stall: { afterMs: 0, forMs: 400 }, least: 2 * (400 - 75 - 20) + 100 },
    { name: 'its time runs a little, then stands still', stall: { afterMs: 60, forMs: 300 }, least: 2 * (360 - 75 - 20) + 100 },
  ])('keeps playing for twice as long as its time took to start running, and until it runs: $name', async ({ stall, least }) => {
    // On a fake clock: a busy machine's late timers would stretch the stall the fake measures
    // against the one the warm-up sees.
    vi.useFakeTimers();
    try {
      const f = (fake = fakeMedia({ stall }));
      const began = performance.now();
      let played: boolean | undefined;
      void warmUp(f.media, f.root, { position: () => 0, marginMs: 100 }).then((p) => (played = p));
      while (played === undefined) await vi.advanceTimersByTimeAsync(10);
      expect(played).toBe(false);

      expect(performance.now() - began).toBeGreaterThanOrEqual(least);
      // Paused only after its time had run again (a tenth of a second at least).
      expect(Math.max(...f.played.map((p) => p.time))).toBeGreaterThanOrEqual(0.1);
      expect(f.media.paused).toBe(true);
      expect(f.media.currentTime).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    // The element's time has not moved yet (the server has not read): what is buffered is the start.
    { name: 'its time still at the start', stall: { afterMs: 0, forMs: 60_000 }, playAfterMs: 80, position: 0, playsOn: true },
    { name: 'its time run on from the start', stall: undefined, playAfterMs: 200, position: 0, playsOn: false },
    { name: 'a seek made meanwhile', stall: undefined, playAfterMs: 60, position: 7, playsOn: false },
  ])('a Play during the muted play ends it at once, the element playing on when it is still where wanted: $name', async ({ stall, playAfterMs, position, playsOn }) => {
    const f = (fake = fakeMedia({ stall }));
    await settle();
    f.heard.length = 0;
    const play = new AbortController();
    const done = warmUp(f.media, f.root, { position: () => position, signal: play.signal, marginMs: 60_000 });
    await new Promise((resolve) => setTimeout(resolve, playAfterMs));
    expect(f.media.paused).toBe(false);
    const before = f.played.length;
    play.abort();
    expect(await done).toBe(playsOn);
    await settle();

    expect(f.media.muted).toBe(false);
    expect(f.played.slice(0, before).every((p) => p.muted)).toBe(true);
    expect(f.heard).not.toContain('pause');
    if (playsOn) {
      // No seek; heard from where it was, and its listeners see it play.
      expect(f.seeks).toEqual([]);
      expect(f.media.paused).toBe(false);
      expect(f.played.slice(before).every((p) => !p.muted && p.time - position < 0.1)).toBe(true);
      expect(f.heard).toEqual(expect.arrayContaining(['play', 'playing', 'timeupdate']));
      f.media.pause();
    } else {
      // Paused where wanted, unseen, for the player to play.
      expect(f.seeks).toEqual([position]);
      expect(f.media.paused).toBe(true);
      expect(f.media.currentTime).toBe(position);
      expect(f.heard.filter((e) => e !== 'canplay')).toEqual([]);
    }
  });

  it.each([
    { name: 'fails to load', ready: false, refusePlay: false },
    { name: 'refuses to play', ready: true, refusePlay: true },
    { name: 'is not playable yet when the warm-up is dropped', ready: false, refusePlay: false, drop: true },
  ])('leaves media that $name as it was', async ({ ready, refusePlay, drop }) => {
    const f = (fake = fakeMedia({ ready, refusePlay }));
    const dropped = new AbortController();
    const done = warmUp(f.media, f.root, { position: () => 0, signal: dropped.signal });
    if (drop) setTimeout(() => dropped.abort(), 30);
    else if (!ready) setTimeout(() => f.media.dispatchEvent(new Event('error')), 30);
    await done;
    // Playable later: still nothing is played.
    if (drop) f.becomeReady();
    await settle();

    expect(f.played).toEqual([]);
    expect(f.media.paused).toBe(true);
    expect(f.media.muted).toBe(false);
    f.media.dispatchEvent(new Event('play'));
    expect(f.heard).toContain('play');
  });
});
