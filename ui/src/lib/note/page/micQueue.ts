// The ordered queue that carries a recording's microphone buffers to the native side, one
// append at a time in capture order. It is kept per microphone file, not per page: a page
// left during a recording leaves its appends running, and a page that rejoins the recording
// appends behind them.
//
// A busy machine can hold an append up for seconds; the buffers captured meanwhile wait, and
// the next append carries them together (in order, up to MAX_BATCH_BUFFERS) so that the queue
// catches up instead of falling further behind. A passing slowness must not end a meeting, so
// the queue fails only when minutes of audio wait, when the native side answers with an error,
// or when an append has gone unanswered for a long time (counted in timer ticks, so that a
// page thread starved of time does not count its own lateness against the native side). On
// failure the buffers still waiting are not sent, and the failure goes to the latest owner's
// handler once, so that the recording ends as a failure. Nothing is dropped without that
// report, and a drain cannot hang: every append it waits for times out.
import { invoke } from '$lib/desktop';

const BYTES_PER_SECOND = 48_000 * 4;
/** Five minutes of audio waiting. */
export const MIC_QUEUE_LIMIT_BYTES = 5 * 60 * BYTES_PER_SECOND;
/** About 5.5 s of audio in one append when behind. */
export const MAX_BATCH_BUFFERS = 128;
const APPEND_CHECK_MS = 1000;
export const APPEND_TIMEOUT_MS = 60_000;
const APPEND_TIMEOUT_TICKS = APPEND_TIMEOUT_MS / APPEND_CHECK_MS;

export const QUEUE_FULL_TEXT = `Microphone audio could not be saved fast enough (${MIC_QUEUE_LIMIT_BYTES / BYTES_PER_SECOND / 60} minutes waiting); the recording was stopped.`;
export const APPEND_TIMEOUT_TEXT = `Saving microphone audio took longer than ${APPEND_TIMEOUT_MS / 1000} s; the recording was stopped.`;
export const APPEND_FAILED_PREFIX = 'Microphone audio could not be saved: ';

type FailureHandler = (failure: Error) => void;

interface Queue {
  waiting: Uint8Array[];
  waitingBytes: number;
  busy: boolean;
  sending: Promise<void>;
  failure: Error | null;
  onFailure: FailureHandler;
}

const queues = new Map<string, Queue>();

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/**
 * The append's answer, or the time-out after APPEND_TIMEOUT_TICKS checks without one. Each
 * check is a task of its own, so an answer that arrived while the page was starved is taken
 * before the count runs out.
 */
function answerOrTimeout<T>(work: Promise<T>): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    let ticks = 0;
    const check = () => {
      if (++ticks >= APPEND_TIMEOUT_TICKS) reject(new Error(APPEND_TIMEOUT_TEXT));
      else timer = setTimeout(check, APPEND_CHECK_MS);
    };
    timer = setTimeout(check, APPEND_CHECK_MS);
  });
  return Promise.race([work, late]).finally(() => clearTimeout(timer));
}

function fail(queue: Queue, failure: Error): void {
  if (queue.failure) return;
  queue.failure = failure;
  queue.waiting = [];
  queue.waitingBytes = 0;
  queue.onFailure(failure);
}

/** The oldest waiting buffers, up to MAX_BATCH_BUFFERS, as one run of bytes. */
function takeBatch(queue: Queue): Uint8Array {
  const taken = queue.waiting.splice(0, MAX_BATCH_BUFFERS);
  const size = taken.reduce((n, b) => n + b.length, 0);
  queue.waitingBytes -= size;
  if (taken.length === 1) return taken[0];
  const batch = new Uint8Array(size);
  let at = 0;
  for (const b of taken) {
    batch.set(b, at);
    at += b.length;
  }
  return batch;
}

async function send(filepath: string, q: Queue): Promise<void> {
  while (q.waiting.length > 0 && !q.failure) {
    const batch = takeBatch(q);
    try {
      await answerOrTimeout(invoke('append_audio_data', { filepath, audioData: Array.from(batch) }));
    } catch (e) {
      console.error('Error sending audio chunk:', e);
      const text = errorText(e);
      fail(q, new Error(text === APPEND_TIMEOUT_TEXT ? text : APPEND_FAILED_PREFIX + text));
    }
  }
  q.busy = false;
}

/** Queues one buffer for the file; onFailure is the handler of the page sending it. */
export function enqueueChunk(filepath: string, bytes: Uint8Array, onFailure: FailureHandler): void {
  let queue = queues.get(filepath);
  if (!queue) {
    queue = { waiting: [], waitingBytes: 0, busy: false, sending: Promise.resolve(), failure: null, onFailure };
    queues.set(filepath, queue);
  }
  queue.onFailure = onFailure;
  if (queue.failure) return;
  if (queue.waitingBytes + bytes.length > MIC_QUEUE_LIMIT_BYTES) {
    console.error('Error sending audio chunk:', QUEUE_FULL_TEXT);
    fail(queue, new Error(QUEUE_FULL_TEXT));
    return;
  }
  queue.waiting.push(bytes);
  queue.waitingBytes += bytes.length;
  // Started at once: a queue that keeps up sends each buffer in an append of its own.
  if (!queue.busy) {
    queue.busy = true;
    queue.sending = send(filepath, queue);
  }
}

/** Waits for the buffers queued for the file and forgets its queue; answers its failure, if any. */
export async function drainChunks(filepath: string): Promise<Error | null> {
  const queue = queues.get(filepath);
  if (!queue) return null;
  while (queue.busy) await queue.sending;
  if (queues.get(filepath) === queue) queues.delete(filepath);
  return queue.failure;
}
