// The microphone queue's memory bound, with buffers made directly (the page's conversion of
// minutes of samples would only slow the test).
import { describe, expect, it, vi } from 'vitest';

const { answers, invoke } = vi.hoisted(() => {
  const answers: (() => void)[] = [];
  return { answers, invoke: vi.fn(() => new Promise<null>((r) => answers.push(() => r(null)))) };
});
vi.mock('$lib/desktop', () => ({ invoke }));

import { drainChunks, enqueueChunk, MIC_QUEUE_LIMIT_BYTES, QUEUE_FULL_TEXT } from './micQueue';

describe('the microphone queue', () => {
  it('fails once more than its limit of audio waits behind the append in flight, and sends no more', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const failures: string[] = [];
    const onFailure = (e: Error) => failures.push(e.message);
    enqueueChunk('mic.wav', new Uint8Array(8), onFailure);
    enqueueChunk('mic.wav', new Uint8Array(MIC_QUEUE_LIMIT_BYTES), onFailure);
    expect(failures).toEqual([]);
    enqueueChunk('mic.wav', new Uint8Array(4), onFailure);
    enqueueChunk('mic.wav', new Uint8Array(4), onFailure);
    expect(failures).toEqual([QUEUE_FULL_TEXT]);
    expect(errors).toHaveBeenCalledWith('Error sending audio chunk:', QUEUE_FULL_TEXT);
    answers[0]();
    expect((await drainChunks('mic.wav'))?.message).toBe(QUEUE_FULL_TEXT);
    expect(invoke).toHaveBeenCalledTimes(1);
  });
});
