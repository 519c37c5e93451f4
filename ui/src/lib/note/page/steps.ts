// Work done in steps with a frame drawn between them: a page that sets up several costly parts
// (editors, a long transcript) never holds the screen for all of them at once.

/** Longest wait for a frame: a hidden window draws none, and its steps must still run. */
export const FRAME_WAIT_MS = 100;

/** Resolves once the page has drawn its next frame (or after FRAME_WAIT_MS without one). */
export function afterFrame(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, FRAME_WAIT_MS);
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    // The callback runs before the frame is drawn; the task after it runs once it has been.
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(done, 0));
    else setTimeout(done, 0);
  });
}

/**
 * Runs jobs one at a time in the order given, each after a frame (`pause`). Made `immediate`,
 * it runs each job at once, as a plain call would. A job that throws rejects its own promise
 * only; the next ones still run.
 */
export class Steps {
  private last: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly immediate = false,
    private readonly pause: () => Promise<void> = afterFrame,
  ) {}

  run<T>(job: () => T | Promise<T>): Promise<T> {
    if (this.immediate) {
      try {
        return Promise.resolve(job());
      } catch (e) {
        return Promise.reject(e);
      }
    }
    const result = this.last.then(this.pause).then(job);
    this.last = result.catch(() => {});
    return result;
  }
}
