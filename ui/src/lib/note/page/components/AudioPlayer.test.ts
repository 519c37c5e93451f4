// The player's Play while its output is still being started unheard after loading: the press
// is kept and plays, audibly, once that is over; and what leaving the player gives back at once.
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
        on(name: string, handler: () => void) {
          if (name === 'play' || name === 'pause') media.addEventListener(name, handler);
        },
        load: async () => {},
        getMediaElement: () => media,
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
