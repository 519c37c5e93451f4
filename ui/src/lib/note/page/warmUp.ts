// A media element's first start, done early and unheard.
//
// The desktop engine plays through a sound-server stream opened when the media has loaded. Until
// the server has played some of a stream, the stream's clock runs on with the wall clock, even
// while the stream is paused, and the first Play is heard only as long after it as the stream
// sat. Once the server has played from it, its clock stands still until the sound has caught up
// (as long again), and from then on a pause holds it. So the element is played once, muted,
// right after loading: its time moves only once the server reads (a server that had already
// filled its output buffer plays that out first: up to two seconds for an idle null sink), and it
// plays on for as long again, and until the element's time runs at its rate.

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

/** Seconds of element time that the warm-up plays at least. */
const PLAYED = 0.1;
/**
 * Milliseconds the warm-up plays beyond twice the time the element's time took to start running
 * (see above): the stream was opened a little before the play began.
 */
const MARGIN_MS = 500;
/** Milliseconds it plays at most. */
const LONGEST_MS = 8000;
/**
 * The element's time runs when, over this window and over its second half, it moved about as
 * fast as it plays: it stands still, or moves in jumps to catch up, while the output's clock
 * settles.
 */
const STEADY_MS = 300;

/** The element's time as seen at a moment of the warm-up. */
interface Sample {
  at: number;
  time: number;
  rate: number;
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** Whether the element's time moved at its rate (within a quarter) from `seen[from]` to the last sample. */
function steady(seen: Sample[], from: number): boolean {
  const first = seen[from];
  const last = seen[seen.length - 1];
  if (!first || last.at <= first.at) return false;
  const speed = (last.time - first.time) / ((last.at - first.at) / 1000) / last.rate;
  return speed >= 0.75 && speed <= 1.33;
}

/**
 * Resolves once `media` has played for twice as long as its time took to start running, and
 * `marginMs` more, its time is `PLAYED` past `start` and has been running over the last
 * `STEADY_MS`; at once when `signal` aborts or the element stops.
 */
async function playedEnough(media: HTMLMediaElement, start: number, marginMs: number, signal?: AbortSignal): Promise<void> {
  const began = performance.now();
  const seen: Sample[] = [];
  let ranFrom: number | null = null; // the start of the first stretch over which its time ran
  while (!signal?.aborted && !media.paused) {
    const now = performance.now();
    seen.push({ at: now, time: media.currentTime, rate: media.playbackRate });
    while (seen.length > 1 && seen[1].at <= now - STEADY_MS) seen.shift();
    const running = now - seen[0].at >= STEADY_MS && steady(seen, 0) && steady(seen, seen.findIndex((p) => p.at >= now - STEADY_MS / 2));
    if (running) ranFrom ??= seen[0].at;
    if (now - began >= LONGEST_MS) return;
    if (running && ranFrom !== null && now - began >= 2 * (ranFrom - began) + marginMs && media.currentTime >= start + PLAYED) return;
    await sleep(10);
  }
}

export interface WarmUpOptions {
  /** Where the element is left: read at the end (a seek the user made meanwhile). */
  position: () => number;
  /** Longest wait for the media to become playable, in milliseconds. */
  readyWithin?: number;
  /**
   * The user's Play, which ends the warm-up: before the media is playable nothing is done;
   * during the muted play it ends at once (see warmUp).
   */
  signal?: AbortSignal;
  /** Milliseconds of muted play beyond twice the time the element's time took to start running (tests shorten it). */
  marginMs?: number;
}

/**
 * Within this many seconds of `position()` the element is taken as being there: a Play then
 * needs no seek, which costs the engine a few tenths of a second (and what it plays next is
 * heard from about its time).
 */
const NEAR = 0.05;

/** Events that tell the player's own listeners, once they hear the element again, that it plays. */
const PLAYING_EVENTS = ['play', 'playing', 'timeupdate'] as const;

/**
 * Plays `media` muted until its output's clock has settled, then pauses it at `position()` with
 * its muting as before. Its events are stopped at `scope` (an ancestor in their path, such as
 * the shadow root holding the element) while this runs, so listeners below it see no play, pause
 * or time change. A Play (`signal`) during the muted play ends it at once; while the element is
 * still at `position()` it is left playing, unmuted, and its listeners then see it play (resolves
 * true). Media that does not become playable, or refuses to play, is left as it was.
 */
export async function warmUp(media: HTMLMediaElement, scope: EventTarget, options: WarmUpOptions): Promise<boolean> {
  if (media.readyState < HTMLMediaElement.HAVE_FUTURE_DATA) {
    const ready = await nextEvent(media, ['canplay', 'error', 'emptied'], options.readyWithin ?? 30_000, options.signal);
    if (ready !== 'canplay') return false;
  }
  if (!media.paused || options.signal?.aborted) return false; // already playing, or not wanted any more
  // What is hidden from the listeners below `scope` is still seen here.
  const seen = new EventTarget();
  const hide = (e: Event) => {
    if (e.target !== media) return;
    e.stopImmediatePropagation();
    seen.dispatchEvent(new Event(e.type));
  };
  for (const name of HIDDEN_EVENTS) scope.addEventListener(name, hide, true);
  const wasMuted = media.muted;
  let playsOn = false;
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
      await playedEnough(media, start, options.marginMs ?? MARGIN_MS, options.signal);
      // A Play while the element is still where wanted: it goes on playing. Elsewhere it is
      // paused before the seek (a seek while playing leaves the output silent for longer).
      const wanted = options.position();
      playsOn = !!options.signal?.aborted && !media.paused && !media.ended && Math.abs(media.currentTime - wanted) <= NEAR;
      if (!playsOn) {
        media.pause();
        const seeked = nextEvent(seen, ['seeked'], 2000);
        media.currentTime = wanted;
        await seeked;
      }
    }
  } finally {
    const changed = media.muted !== wasMuted ? nextEvent(seen, ['volumechange'], 1000) : null;
    media.muted = wasMuted;
    await changed;
    for (const name of HIDDEN_EVENTS) scope.removeEventListener(name, hide, true);
  }
  if (playsOn && !media.paused) {
    for (const name of PLAYING_EVENTS) media.dispatchEvent(new Event(name));
    return true;
  }
  return false;
}
