// The ordered queue that carries a recording's microphone buffers to the native side, one
// append at a time in capture order. It is kept per microphone file, not per page: a page
// left during a recording leaves its appends running, and a page that rejoins the recording
// appends behind them.
//
// The queue is bounded in length and in time. When the bound is reached, an append fails, or
// one takes longer than APPEND_TIMEOUT_MS, the queue fails: the buffers still waiting are not
// sent, and the failure goes to the latest owner's handler once, so that the recording ends as
// a failure. Nothing is dropped without that report, and a drain never waits longer than the
// appends in flight take to time out.
import { invoke } from '$lib/desktop';

/** About 11 s of audio at 23.4 buffers a second. */
export const MIC_QUEUE_LIMIT = 256;
export const APPEND_TIMEOUT_MS = 5000;

export const QUEUE_FULL_TEXT = `Microphone audio could not be saved fast enough (${MIC_QUEUE_LIMIT} buffers waiting); the recording was stopped.`;
export const APPEND_TIMEOUT_TEXT = `Saving microphone audio took longer than ${APPEND_TIMEOUT_MS / 1000} s; the recording was stopped.`;
export const APPEND_FAILED_PREFIX = 'Microphone audio could not be saved: ';

type FailureHandler = (failure: Error) => void;

interface Queue {
  tail: Promise<void>;
  waiting: number;
  failure: Error | null;
  onFailure: FailureHandler;
}

const queues = new Map<string, Queue>();

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function withTimeout<T>(work: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(APPEND_TIMEOUT_TEXT)), ms);
  });
  return Promise.race([work, late]).finally(() => clearTimeout(timer));
}

function fail(queue: Queue, failure: Error): void {
  if (queue.failure) return;
  queue.failure = failure;
  queue.onFailure(failure);
}

/** Queues one buffer for the file; onFailure is the handler of the page sending it. */
export function enqueueChunk(filepath: string, bytes: Uint8Array, onFailure: FailureHandler): void {
  let queue = queues.get(filepath);
  if (!queue) {
    queue = { tail: Promise.resolve(), waiting: 0, failure: null, onFailure };
    queues.set(filepath, queue);
  }
  queue.onFailure = onFailure;
  if (queue.failure) return;
  if (queue.waiting >= MIC_QUEUE_LIMIT) {
    if (!queue.failure) console.error('Error sending audio chunk:', QUEUE_FULL_TEXT);
    fail(queue, new Error(QUEUE_FULL_TEXT));
    return;
  }
  const q = queue;
  q.waiting++;
  q.tail = q.tail.then(async () => {
    try {
      if (q.failure) return;
      await withTimeout(invoke('append_audio_data', { filepath, audioData: Array.from(bytes) }), APPEND_TIMEOUT_MS);
    } catch (e) {
      console.error('Error sending audio chunk:', e);
      const text = errorText(e);
      fail(q, new Error(text === APPEND_TIMEOUT_TEXT ? text : APPEND_FAILED_PREFIX + text));
    } finally {
      q.waiting--;
    }
  });
}

/** Waits for the buffers queued for the file and forgets its queue; answers its failure, if any. */
export async function drainChunks(filepath: string): Promise<Error | null> {
  const queue = queues.get(filepath);
  if (!queue) return null;
  let tail: Promise<void>;
  do {
    tail = queue.tail;
    await tail;
  } while (queue.tail !== tail);
  if (queues.get(filepath) === queue) queues.delete(filepath);
  return queue.failure;
}
