// A media element's first start, done early and unheard.
//
// The desktop engine opens its sound-server stream when the media has loaded, and a stream
// that has never played keeps its clock running from that moment: the first Play is then
// heard only as long after it as the player sat loaded before it. Once the stream has played,
// a pause holds its clock, so starting it once, muted, right after loading keeps Play prompt.

/** Events of the element that the player's own listeners must not see during the warm-up. */
const HIDDEN_EVENTS = ['play', 'playing', 'pause', 'timeupdate', 'seeking', 'seeked', 'volumechange', 'waiting'] as const;

/** Resolves with the first of `names` fired on `target`, or null after `ms` or once `signal` aborts. */
function nextEvent(target: EventTarget, names: readonly string[], ms: number, signal?: AbortSignal): Promise<string | null> {
  return new Promise((resolve) => {
    const done = (name: string | null) => {
      clearTimeout(timer);
      for (const n of names) target.removeEventListener(n, handlers[n]);
      signal?.removeEventListener('abort', stopped);
      resolve(name);
    };
    const handlers: Record<string, () => void> = Object.fromEntries(names.map((n) => [n, () => done(n)]));
    const stopped = () => done(null);
    for (const n of names) target.addEventListener(n, handlers[n]);
    signal?.addEventListener('abort', stopped);
    const timer = setTimeout(() => done(null), ms);
    if (signal?.aborted) done(null);
  });
}

/** Seconds of (muted) play that start the output. */
const PLAYED = 0.1;

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export interface WarmUpOptions {
  /** Where the element is left: read at the end (a seek the user made meanwhile). */
  position: () => number;
  /** Longest wait for the media to become playable, in milliseconds. */
  readyWithin?: number;
  /** Ends the wait for the media to become playable: then nothing is done. */
  signal?: AbortSignal;
}

/**
 * Plays `media` muted until its time advances, then pauses it at `position()` with its muting
 * as before. Its events are stopped at `scope` (an ancestor in their path, such as the shadow
 * root holding the element) while this runs, so listeners below it see no play, pause or time
 * change. Media that does not become playable, or refuses to play, is left as it was.
 */
export async function warmUp(media: HTMLMediaElement, scope: EventTarget, options: WarmUpOptions): Promise<void> {
  if (media.readyState < HTMLMediaElement.HAVE_FUTURE_DATA) {
    const ready = await nextEvent(media, ['canplay', 'error', 'emptied'], options.readyWithin ?? 30_000, options.signal);
    if (ready !== 'canplay') return;
  }
  if (!media.paused || options.signal?.aborted) return; // already playing, or not wanted any more
  // What is hidden from the listeners below `scope` is still seen here.
  const seen = new EventTarget();
  const hide = (e: Event) => {
    if (e.target !== media) return;
    e.stopImmediatePropagation();
    seen.dispatchEvent(new Event(e.type));
  };
  for (const name of HIDDEN_EVENTS) scope.addEventListener(name, hide, true);
  const wasMuted = media.muted;
  try {
    media.muted = true;
    const start = media.currentTime;
    const played = await Promise.resolve()
      .then(() => media.play())
      .then(
        () => true,
        () => false,
      );
    if (played) {
      // Until the output has surely started: the element's time runs from the start of play,
      // a few milliseconds before the output takes its first samples.
      for (let waited = 0; media.currentTime < start + PLAYED && waited < 2000; waited += 10) await sleep(10);
      media.pause();
      const seeked = nextEvent(seen, ['seeked'], 2000);
      media.currentTime = options.position();
      await seeked;
    }
  } finally {
    const changed = media.muted !== wasMuted ? nextEvent(seen, ['volumechange'], 1000) : null;
    media.muted = wasMuted;
    await changed;
    for (const name of HIDDEN_EVENTS) scope.removeEventListener(name, hide, true);
  }
}
