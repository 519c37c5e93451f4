import type { UnlistenFn } from '$lib/desktop';

/**
 * Starts a listener registration and answers a disposer. A registration that completes after
 * the disposer has run is removed at once, so a handler never outlives its owner.
 */
export function listenWhileAlive(register: () => Promise<UnlistenFn>): () => void {
  let disposed = false;
  let unlisten: UnlistenFn | null = null;
  register().then(
    (fn) => {
      if (disposed) fn();
      else unlisten = fn;
    },
    (e) => console.error(e),
  );
  return () => {
    disposed = true;
    unlisten?.();
    unlisten = null;
  };
}
