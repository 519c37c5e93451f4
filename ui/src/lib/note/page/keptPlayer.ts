// One waveform player, with its media element, for the whole application: each note page's player
// takes it, gives it the note's recording, and gives it back emptied when the page goes. The
// desktop engine keeps memory for every media element and waveform a page makes, after they are
// let go; one kept for the application is made once.
import WaveSurfer, { type WaveSurferEvents, type WaveSurferOptions } from 'wavesurfer.js';
import { nextEvent } from './warmUp';

const LOOK: Omit<WaveSurferOptions, 'container'> = {
  waveColor: '#EFEEFC',
  progressColor: '#5e55e3',
  cursorWidth: 1,
  cursorColor: 'red',
  barWidth: 3,
  barRadius: 5,
  height: 54,
  autoScroll: true,
};

/** The player while a page holds it: its listeners go when it is given back. */
export interface HeldPlayer {
  wave: WaveSurfer;
  /** Settles once the last page's use of it is over and it is empty: a source is given after this. */
  ready: Promise<void>;
  /** Listens to it from `ready` until it is given back. */
  on<E extends keyof WaveSurferEvents>(event: E, listener: (...args: WaveSurferEvents[E]) => void): void;
  /** Whether this page still holds it (a later page may have taken it). */
  readonly held: boolean;
  /**
   * Silences it and takes it out of the page at once; empties it once `pending` (what the page
   * still does with it, such as its first start) has settled. Nothing once a later page has taken it.
   */
  giveBack(pending?: Promise<unknown> | null): void;
}

let kept: { host: HTMLDivElement; wave: WaveSurfer } | null = null;
let holder: HeldPlayer | null = null;
/** The last page's use of the player and its emptying. */
let settled: Promise<void> = Promise.resolve();

/**
 * The application's player, placed in `container`; once `ready`, paused at the start at normal
 * speed, unmuted and with nothing loaded. A page that held it before loses it (as if it gave it back).
 */
export function takePlayer(container: HTMLElement): HeldPlayer {
  holder?.giveBack();
  if (!kept) {
    const host = document.createElement('div');
    const wave = WaveSurfer.create({ ...LOOK, container: host });
    // Only what the first play needs: with "auto" the engine copies the whole recording,
    // through the page's own thread, into a file of its own while the note is open.
    const media = wave.getMediaElement();
    if (media) media.preload = 'metadata';
    kept = { host, wave };
  }
  const { host, wave } = kept;
  container.append(host);
  const wanted: (() => () => void)[] = [];
  const offs: (() => void)[] = [];
  const held: HeldPlayer = {
    wave,
    ready: settled.then(() => {
      if (holder === held) for (const listen of wanted.splice(0)) offs.push(listen());
    }),
    on: (event, listener) => void wanted.push(() => wave.on(event, listener)),
    get held() {
      return holder === held;
    },
    giveBack(pending) {
      if (holder !== held) return;
      holder = null;
      wanted.length = 0;
      for (const off of offs.splice(0)) off();
      host.remove();
      // The waveform's pixels go now, and the sound.
      const root = wave.getWrapper().getRootNode();
      if (root instanceof ShadowRoot) for (const canvas of root.querySelectorAll('canvas')) canvas.width = canvas.height = 0;
      wave.getMediaElement()?.pause();
      settled = Promise.resolve(pending)
        .catch(() => {})
        .then(() => empty(wave))
        .catch((e) => console.warn('Audio player:', e));
    },
  };
  holder = held;
  return held;
}

/** Drops the recording from the element and the waveform (and a blob address made for it). */
async function empty(wave: WaveSurfer): Promise<void> {
  await wave.load('', [[0]], 0.001).catch(() => {});
  const media = wave.getMediaElement();
  if (media) {
    // The engine lets the recording go only when the element loads anew without a source. That
    // load's 'emptied' comes later: heard by the next recording's start, it would end it.
    const emptied = media.networkState === HTMLMediaElement.NETWORK_EMPTY ? null : nextEvent(media, ['emptied'], 2000);
    media.removeAttribute('src');
    media.load();
    media.muted = false;
    await emptied;
  }
  wave.setPlaybackRate(1);
  // The waveform's progress stays drawn where the last recording was left, through the next load.
  wave.setTime(0);
}
