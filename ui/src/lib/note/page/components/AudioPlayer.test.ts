// The player's Play while its output is still being started unheard after loading: the press
// is kept and plays, audibly, once that is over, and its clock moves with the sound; and what
// leaving the player gives back at once.
import { afterEach, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { fakeMedia, type FakeMedia } from '$lib/note/testing/fakeMedia';

let fake: FakeMedia;

vi.mock('$lib/native/commands', () => ({ getRecordingPeaks: async () => ({ peaks: [0.5, 0.2, 0.7], duration: 60 }) }));
// The waveform player, reduced to what the component uses, over the fake element.
vi.mock('wavesurfer.js', () => ({
  default: {
    create: () => {
      const media = fake.media;
      const wrapper = document.createElement('div');
      fake.root.append(wrapper);
      return {
        on(name: string, handler: (t?: number) => void) {
          if (name === 'play' || name === 'pause') media.addEventListener(name, () => handler());
          // As the waveform player: the element's time at its own time updates, and at every
          // frame while it plays (unless it seeks).
          if (name === 'timeupdate') {
            let frames: ReturnType<typeof setInterval> | undefined;
            media.addEventListener('timeupdate', () => handler(media.currentTime));
            media.addEventListener('play', () => {
              clearInterval(frames);
              frames = setInterval(() => media.seeking || handler(media.currentTime), 16);
            });
            media.addEventListener('pause', () => clearInterval(frames));
          }
        },
        load: async () => {},
        getMediaElement: () => media,
        getCurrentTime: () => media.currentTime,
        getWrapper: () => wrapper,
        play: () => media.play(),
        playPause: () => (media.paused ? media.play() : media.pause()),
        setPlaybackRate() {},
        destroy() {},
      };
    },
  },
}));

import AudioPlayer from './AudioPlayer.svelte';

let component: ReturnType<typeof mount> | null = null;
afterEach(async () => {
  if (component) await unmount(component);
  component = null;
  fake.remove();
  vi.useRealTimers();
});

async function until(what: string, check: () => boolean, ms = 3000): Promise<void> {
  for (const end = Date.now() + ms; !check(); await new Promise((r) => setTimeout(r, 5))) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
  }
}

it('a Play pressed while the output is being started plays once that is over, not muted', async () => {
  fake = fakeMedia();
  const target = document.createElement('div');
  document.body.append(target);
  component = mount(AudioPlayer, { target, props: { src: 'http://127.0.0.1:4321/token/a.wav' } });
  await until('the muted start', () => fake.played.length > 0);

  target.querySelector<HTMLButtonElement>('button[aria-label="Play"]')!.click();
  await until('playing aloud', () => !fake.media.paused && !fake.media.muted);
  await new Promise((r) => setTimeout(r, 50));
  flushSync();

  expect(fake.media.paused).toBe(false);
  expect(fake.played.at(-1)!.muted).toBe(false);
  expect(target.querySelector('button[aria-label="Pause"]')).not.toBeNull();
  // The next press pauses it.
  target.querySelector<HTMLButtonElement>('button[aria-label="Pause"]')!.click();
  await until('paused', () => fake.media.paused);
  await new Promise((r) => setTimeout(r, 20));
  flushSync();
  expect(target.querySelector('button[aria-label="Play"]')).not.toBeNull();
  target.remove();
});

it.each([
  { name: 'its time runs', stall: undefined, shown: ['0:03', '0:09'] },
  // The output's clock waits for the sound: the element's time stands still while it is heard.
  { name: 'its time stands still while it plays', stall: { afterMs: 0, forMs: 60_000 }, shown: ['0:03', '0:09'] },
  // It stands still, then runs on from where it stood: the shown time waits for it, never going back.
  { name: 'its time stands still for a while', stall: { afterMs: 0, forMs: 4000 }, shown: ['0:03', '0:06'] },
  // Out of data (a buffering stall): the sound waits with it, and so does the clock.
  { name: 'it waits for data', stall: { afterMs: 0, forMs: 4000, buffering: true }, shown: ['00:00', '0:06'] },
])('the clock moves while the sound plays, after a Play during the muted start: $name', async ({ stall, shown }) => {
  // On a fake clock: a busy machine's late timers would stretch the stall against the player's clock.
  vi.useFakeTimers();
  fake = fakeMedia({ stall });
  const target = document.createElement('div');
  document.body.append(target);
  component = mount(AudioPlayer, { target, props: { src: 'http://127.0.0.1:4321/token/a.wav' } });
  const clock = () => {
    flushSync();
    return target.querySelector('span.tabular-nums')!.textContent;
  };
  while (fake.played.length === 0 && !(stall && !fake.media.paused)) await vi.advanceTimersByTimeAsync(10);
  await vi.advanceTimersByTimeAsync(100);
  target.querySelector<HTMLButtonElement>('button[aria-label="Play"]')!.click();
  while (fake.media.paused || fake.media.muted) await vi.advanceTimersByTimeAsync(10);
  const from = fake.media.currentTime;

  const seen: string[] = [];
  for (let ms = 0; ms < 10_000; ms += 100) {
    await vi.advanceTimersByTimeAsync(100);
    seen.push(clock());
  }
  expect(fake.media.paused).toBe(false);
  expect(from).toBeLessThan(0.2);
  // Three and a half seconds in, and at the end: the shown time never went back on the way.
  expect([seen[34], seen.at(-1)]).toEqual(shown);
  expect(seen).toEqual([...seen].sort());
  if (stall?.forMs === 4000) expect(clock()).toBe(`0:0${Math.floor(fake.media.currentTime)}`);
  target.remove();
  // A hundred steps of the fake clock, each drawn: a loaded machine needs more than the default.
}, 30_000);

it("leaving the player empties the waveform's canvases at once", async () => {
  fake = fakeMedia();
  const canvas = document.createElement('canvas');
  canvas.width = 700;
  canvas.height = 54;
  fake.root.append(canvas);
  const target = document.createElement('div');
  document.body.append(target);
  const player = mount(AudioPlayer, { target, props: { src: 'http://127.0.0.1:4321/token/a.wav' } });
  flushSync();
  await unmount(player);
  expect([canvas.width, canvas.height]).toEqual([0, 0]);
  target.remove();
});
