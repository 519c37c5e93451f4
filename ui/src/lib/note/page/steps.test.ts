import { afterEach, describe, expect, it, vi } from 'vitest';
import { afterFrame, FRAME_WAIT_MS, Steps } from './steps';

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('steps', () => {
  it('runs the jobs in the order given, one per pause, each after the one before has ended', async () => {
    const log: string[] = [];
    let pauses = 0;
    const steps = new Steps(false, async () => {
      pauses += 1;
      log.push(`pause ${pauses}`);
    });
    const slow = steps.run(async () => {
      log.push('a starts');
      await new Promise((r) => setTimeout(r, 5));
      log.push('a ends');
      return 'a';
    });
    const quick = steps.run(() => {
      log.push('b');
      return 'b';
    });
    expect(log).toEqual([]); // nothing runs before a pause
    expect(await Promise.all([slow, quick])).toEqual(['a', 'b']);
    expect(log).toEqual(['pause 1', 'a starts', 'a ends', 'pause 2', 'b']);
  });

  it('a failing job rejects its own promise only', async () => {
    const steps = new Steps(false, async () => {});
    const failed = steps.run(() => {
      throw new Error('no');
    });
    const after = steps.run(() => 'still runs');
    await expect(failed).rejects.toThrow('no');
    await expect(after).resolves.toBe('still runs');
  });

  it('made immediate, runs each job before run returns, as a plain call, with no pause', async () => {
    const pause = vi.fn(async () => {});
    const steps = new Steps(true, pause);
    const log: string[] = [];
    const first = steps.run(() => log.push('a'));
    log.push('after run');
    const failed = steps.run(() => {
      throw new Error('no');
    });
    expect(log).toEqual(['a', 'after run']);
    await expect(first).resolves.toBe(1);
    await expect(failed).rejects.toThrow('no');
    expect(pause).not.toHaveBeenCalled();
  });
});

describe('afterFrame', () => {
  it('resolves in the task after the next frame', async () => {
    vi.useFakeTimers();
    let frame: FrameRequestCallback | null = null;
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => ((frame = cb), 1));
    let done = false;
    void afterFrame().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(FRAME_WAIT_MS - 1);
    expect(done).toBe(false);
    frame!(0);
    expect(done).toBe(false); // not within the frame's own callbacks
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(true);
  });

  it('resolves without a frame, as in a hidden window, after FRAME_WAIT_MS', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('requestAnimationFrame', () => 1);
    let done = false;
    void afterFrame().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(FRAME_WAIT_MS - 1);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });
});
