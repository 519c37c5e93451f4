// The player's Play while its output is still being started unheard after loading: the press
// is kept and plays, audibly, once that is over, and its clock moves with the sound; what
// leaving the player gives back at once; and the one player that note pages take in turn.
import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import type { flushSync as FlushSync, mount as Mount, unmount as Unmount } from 'svelte';
import { fakeMedia, type FakeMedia } from '$lib/note/testing/fakeMedia';

// Fake clocks and mounted players in jsdom: on a loaded machine one test can take several seconds.
vi.setConfig({ testTimeout: 30_000, hookTimeout: 60_000 });

let fake: FakeMedia;
/** What the waveform players made were asked to load, and how many were made. */
const made = vi.hoisted(() => ({ players: 0, loads: [] as string[] }));

vi.mock('$lib/native/commands', () => ({ getRecordingPeaks: async () => ({ peaks: [0.5, 0.2, 0.7], duration: 60 }) }));
// The waveform player, reduced to what the component uses, over the fake element of its making.
vi.mock('wavesurfer.js', () => ({
  default: {
    create: () => {
      made.players += 1;
      const media = fake.media;
      const wrapper = document.createElement('div');
      fake.root.append(wrapper);
      return {
        on(name: string, handler: (t?: number) => void) {
          const offs: (() => void)[] = [];
          const listen = (type: string, fn: () => void) => {
            media.addEventListener(type, fn);
            offs.push(() => media.removeEventListener(type, fn));
          };
          if (name === 'play' || name === 'pause') listen(name, () => handler());
          // As the waveform player: the element's time at its own time updates, and at every
          // frame while it plays (unless it seeks).
          if (name === 'timeupdate') {
            let frames: ReturnType<typeof setInterval> | undefined;
            listen('timeupdate', () => handler(media.currentTime));
            listen('play', () => {
              clearInterval(frames);
              frames = setInterval(() => media.seeking || handler(media.currentTime), 16);
            });
            listen('pause', () => clearInterval(frames));
            offs.push(() => clearInterval(frames));
          }
          return () => offs.forEach((off) => off());
        },
        load: async (url: string) => {
          made.loads.push(url);
          if (url) media.setAttribute('src', url);
          else media.removeAttribute('src');
        },
        getMediaElement: () => media,
        getCurrentTime: () => media.currentTime,
        getWrapper: () => wrapper,
        play: () => media.play(),
        playPause: () => (media.paused ? media.play() : media.pause()),
        setPlaybackRate(rate: number) {
          media.playbackRate = rate;
        },
        setTime() {},
      };
    },
  },
}));

let svelte: { mount: typeof Mount; unmount: typeof Unmount; flushSync: typeof FlushSync };
let AudioPlayer: typeof import('./AudioPlayer.svelte').default;
/** The player's modules afresh, so that each test starts with no player kept by an earlier one. */
async function freshModules(): Promise<void> {
  vi.resetModules();
  made.players = 0;
  made.loads.length = 0;
  svelte = await import('svelte');
  AudioPlayer = (await import('./AudioPlayer.svelte')).default;
}

// Before a test's fake clock: the runtime takes the timers it finds.
beforeEach(freshModules);

let component: ReturnType<typeof Mount> | null = null;
afterEach(async () => {
  if (component) await svelte.unmount(component);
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
  component = svelte.mount(AudioPlayer, { target, props: { src: 'http://127.0.0.1:4321/token/a.wav' } });
  await until('the muted start', () => fake.played.length > 0);

  target.querySelector<HTMLButtonElement>('button[aria-label="Play"]')!.click();
  await until('playing aloud', () => !fake.media.paused && !fake.media.muted);
  await new Promise((r) => setTimeout(r, 50));
  svelte.flushSync();

  expect(fake.media.paused).toBe(false);
  expect(fake.played.at(-1)!.muted).toBe(false);
  expect(target.querySelector('button[aria-label="Pause"]')).not.toBeNull();
  // The next press pauses it.
  target.querySelector<HTMLButtonElement>('button[aria-label="Pause"]')!.click();
  await until('paused', () => fake.media.paused);
  await new Promise((r) => setTimeout(r, 20));
  svelte.flushSync();
  expect(target.querySelector('button[aria-label="Play"]')).not.toBeNull();
  target.remove();
});

it.each([
  { name: 'its time runs', stall: undefined, shown: ['0:03', '0:09'] },
  // The output's clock waits for the sound: the element's time stands still while it is heard.
  { name: 'its time stands still while it plays', stall: { afterMs: 0, forMs: 60_000 }, shown: ['0:03', '0:09'] },
  // It stands still, then runs on from where it stood: the shown time waits for it, never going back.
  { name: 'its time stands still for a while', stall: { afterMs: 0, forMs: 4000 }, shown: ['0:03', '0:06'] },
])('the clock moves while the sound plays, after a Play during the muted start: $name', async ({ stall, shown }) => {
  // On a fake clock: a busy machine's late timers would stretch the stall against the player's clock.
  vi.useFakeTimers();
  fake = fakeMedia({ stall });
  const target = document.createElement('div');
  document.body.append(target);
  component = svelte.mount(AudioPlayer, { target, props: { src: 'http://127.0.0.1:4321/token/a.wav' } });
  const clock = () => {
    svelte.flushSync();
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
});

it("leaving the player empties the waveform's canvases at once", async () => {
  fake = fakeMedia();
  const canvas = document.createElement('canvas');
  canvas.width = 700;
  canvas.height = 54;
  fake.root.append(canvas);
  const target = document.createElement('div');
  document.body.append(target);
  const player = svelte.mount(AudioPlayer, { target, props: { src: 'http://127.0.0.1:4321/token/a.wav' } });
  svelte.flushSync();
  await svelte.unmount(player);
  expect([canvas.width, canvas.height]).toEqual([0, 0]);
  target.remove();
});

it.each([
  { name: 'while it plays, sped up', during: 'play' },
  { name: 'during its muted start', during: 'warm-up' },
])('note pages take one player in turn: the next has its own recording from the start, left $name', async ({ during }) => {
  fake = fakeMedia();
  const [first, second] = ['a', 'b'].map((name) => `http://127.0.0.1:4321/token/${name}.wav`);
  const pageA = document.createElement('div');
  const pageB = document.createElement('div');
  document.body.append(pageA, pageB);
  const button = (page: HTMLElement, label: string) => page.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`);
  const player = svelte.mount(AudioPlayer, { target: pageA, props: { src: first } });
  await until('the muted start', () => fake.played.length > 0 && fake.media.muted);
  if (during === 'play') {
    button(pageA, 'Play')!.click();
    await until('playing aloud', () => !fake.media.paused && !fake.media.muted);
    pageA.querySelector<HTMLButtonElement>('button:not([aria-label])')!.click();
    expect(fake.media.playbackRate).toBe(1.25);
  }
  await svelte.unmount(player);
  expect(fake.media.paused).toBe(true);
  expect(pageA.querySelector('[data-testid="waveform"]')).toBeNull();

  const started = fake.played.length;
  component = svelte.mount(AudioPlayer, { target: pageB, props: { src: second } });
  await until('the next recording given', () => made.loads.at(-1) === second);
  // The last one was emptied first (its muted start over), and loading anew left it unplayable.
  expect(made).toEqual({ players: 1, loads: [first, '', second] });
  expect([fake.media.muted, fake.media.playbackRate, fake.media.currentTime]).toEqual([false, 1, 0]);
  fake.becomeReady();
  await until('its own muted start', () => fake.played.length > started && fake.media.muted);
  button(pageB, 'Play')!.click();
  await until('playing aloud', () => !fake.media.paused && !fake.media.muted);
  const shown = () => {
    svelte.flushSync();
    return pageB.querySelector('span.tabular-nums')!.textContent;
  };
  await until('its clock moving', () => shown() !== '00:00');
  expect(button(pageB, 'Pause')).not.toBeNull();
  expect(pageB.querySelector('button:not([aria-label])')!.textContent).toBe('1x');
  pageA.remove();
  pageB.remove();
});
