// A stand-in for an <audio> element in jsdom (which plays nothing): a real element, placed in
// a shadow root as the waveform player places its own, whose playing state, time and muting
// are scripted. Its events are dispatched later, as a browser queues them.

export interface FakeMedia {
  media: HTMLAudioElement;
  /** The shadow root holding the element. */
  root: ShadowRoot;
  /** Every moment the element's time moved while it played, with its muting then. */
  played: { time: number; muted: boolean }[];
  /** Every time set on the element (a seek), in order. */
  seeks: number[];
  /** Makes the element playable (readyState 4 and 'canplay'). */
  becomeReady(): void;
  /** Events of the element as a listener on it saw them. */
  heard: string[];
  remove(): void;
}

export const MEDIA_EVENTS = ['play', 'playing', 'pause', 'timeupdate', 'seeking', 'seeked', 'volumechange', 'waiting', 'canplay', 'error'];

export function fakeMedia(options: { ready?: boolean; refusePlay?: boolean; stall?: { afterMs: number; forMs: number } } = {}): FakeMedia {
  const host = document.createElement('div');
  document.body.append(host);
  const root = host.attachShadow({ mode: 'open' });
  const media = document.createElement('audio');
  root.append(media);
  let ready = options.ready === false ? 1 : 4;
  let paused = true;
  let muted = false;
  let time = 0;
  let clock: ReturnType<typeof setInterval> | undefined;
  const later = (...types: string[]) => setTimeout(() => types.forEach((t) => media.dispatchEvent(new Event(t))), 0);
  const fake: FakeMedia = {
    media,
    root,
    played: [],
    seeks: [],
    heard: [],
    becomeReady() {
      ready = 4;
      later('canplay');
    },
    remove: () => {
      clearInterval(clock);
      host.remove();
    },
  };
  for (const name of MEDIA_EVENTS) media.addEventListener(name, () => fake.heard.push(name));
  Object.defineProperties(media, {
    readyState: { get: () => ready },
    paused: { get: () => paused },
    muted: {
      get: () => muted,
      set: (v: boolean) => {
        if (v !== muted) later('volumechange');
        muted = v;
      },
    },
    currentTime: {
      get: () => time,
      set: (t: number) => {
        fake.seeks.push(t);
        time = t;
        later('seeking', 'timeupdate', 'seeked');
      },
    },
  });
  media.play = async () => {
    if (options.refusePlay) throw new DOMException('play() needs a user gesture', 'NotAllowedError');
    if (!paused) return;
    paused = false;
    later('play', 'playing');
    // With `stall`, its time stands still for a while after running a little (as an output's
    // clock that ran ahead of the sound waits for it).
    const started = performance.now();
    const still = (now: number) => !!options.stall && now - started >= options.stall.afterMs && now - started < options.stall.afterMs + options.stall.forMs;
    let tick = started;
    clock = setInterval(() => {
      const now = performance.now();
      const moved = (now - tick) / 1000;
      tick = now;
      if (still(now)) return;
      time += moved * media.playbackRate;
      fake.played.push({ time, muted });
      later('timeupdate');
    }, 10);
  };
  media.pause = () => {
    if (paused) return;
    paused = true;
    clearInterval(clock);
    later('timeupdate', 'pause');
  };
  return fake;
}
