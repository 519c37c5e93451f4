import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as rec from './recording.svelte';
import { VOICE_BAND_FREQUENCIES, voiceLevels } from './levelRecorder';

// A level recorder whose begin/end the test settles by hand.
class StubRecorder implements rec.LevelSource {
  static made: StubRecorder[] = [];
  recording = false;
  begun = false;
  ended = false;
  beginGate = Promise.resolve();
  failBegin = false;
  constructor() {
    StubRecorder.made.push(this);
  }
  async begin() {
    await this.beginGate;
    if (this.failBegin) throw new Error('Permission denied');
    this.begun = true;
  }
  async record() {
    if (!this.begun) throw new Error('not begun');
    this.recording = true;
  }
  async end() {
    if (!this.begun || this.ended) throw new Error('not begun');
    this.ended = true;
    this.recording = false;
  }
  getFrequencies() {
    return { values: [0] };
  }
}

let logs: ReturnType<typeof vi.spyOn>[];
beforeEach(() => {
  StubRecorder.made = [];
  rec.setLevelRecorderFactory(() => new StubRecorder());
  logs = (['log', 'warn', 'error'] as const).map((k) => vi.spyOn(console, k).mockImplementation(() => {}));
});
afterEach(async () => {
  rec.stopElapsedTimer();
  await rec.cleanupWavRecorder();
  logs.forEach((l) => l.mockRestore());
  vi.useRealTimers();
});
const [log, warn, error] = [0, 1, 2].map((i) => () => logs[i].mock.calls.map((c: unknown[]) => c[0]));

describe('recording store', () => {
  it('starts idle and empty', () => {
    expect({ ...rec.recordingStore }).toEqual({
      isRunning: false,
      activeNoteSlug: null,
      noteStatus: 'idle',
      recordingStartTime: null,
      recordingElapsed: 0,
    });
    expect(rec.wavRecorderRef.value).toBeNull();
  });

  it('counts whole seconds from the start time, without drift, with one interval', () => {
    vi.useFakeTimers();
    const setInterval = vi.spyOn(globalThis, 'setInterval');
    rec.recordingStore.recordingStartTime = Date.now();
    rec.recordingStore.recordingElapsed = 0;
    rec.startElapsedTimer();
    rec.startElapsedTimer();
    expect(setInterval).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(999);
    expect(rec.recordingStore.recordingElapsed).toBe(0);
    vi.advanceTimersByTime(1);
    expect(rec.recordingStore.recordingElapsed).toBe(1);
    // A frozen page: the clock moves 5.5 s without ticks; the next tick shows the true value.
    vi.setSystemTime(Date.now() + 5500);
    vi.advanceTimersByTime(1000);
    expect(rec.recordingStore.recordingElapsed).toBe(7);
    rec.stopElapsedTimer();
    expect(rec.recordingStore.recordingElapsed).toBe(0);
    vi.advanceTimersByTime(3000);
    expect(rec.recordingStore.recordingElapsed).toBe(0);
  });

  it('a tick without a start time, or a stop without a timer, changes nothing', () => {
    vi.useFakeTimers();
    rec.recordingStore.recordingStartTime = null;
    rec.recordingStore.recordingElapsed = 4;
    rec.startElapsedTimer();
    vi.advanceTimersByTime(3000);
    expect(rec.recordingStore.recordingElapsed).toBe(4);
    rec.stopElapsedTimer();
    rec.recordingStore.recordingElapsed = 4;
    rec.stopElapsedTimer();
    expect(rec.recordingStore.recordingElapsed).toBe(4);
  });

  it('a failed processing clears the mark and goes back to idle', () => {
    Object.assign(rec.recordingStore, { isRunning: true, activeNoteSlug: 'a', noteStatus: 'transcribing' });
    rec.endFailedProcessing();
    expect(rec.recordingStore).toMatchObject({ isRunning: false, activeNoteSlug: null, noteStatus: 'idle' });
  });
});

describe('level recorder sharing', () => {
  it('two holders share one recorder; the last release ends it', async () => {
    await Promise.all([rec.acquireWavRecorder(), rec.acquireWavRecorder()]);
    expect(StubRecorder.made).toHaveLength(1);
    expect(rec.wavRecorderUserCount()).toBe(2);
    expect(rec.wavRecorderRef.value?.recording).toBe(true);
    await rec.releaseWavRecorder();
    expect(StubRecorder.made[0].ended).toBe(false);
    await rec.releaseWavRecorder();
    expect(StubRecorder.made[0].ended).toBe(true);
    expect(rec.wavRecorderRef.value).toBeNull();
    expect(log()).toEqual(['✓ WavRecorder initialized', '✓ WavRecorder cleaned up']);
  });

  it('a release with nothing held keeps the count at 0 and logs nothing', async () => {
    await rec.releaseWavRecorder();
    expect(rec.wavRecorderUserCount()).toBe(0);
    expect(log()).toEqual([]);
  });

  it('a clean-up ends the recorder whatever the count; later releases do nothing', async () => {
    await rec.acquireWavRecorder();
    await rec.acquireWavRecorder();
    await rec.cleanupWavRecorder();
    expect(rec.wavRecorderUserCount()).toBe(0);
    await rec.releaseWavRecorder();
    expect(log()).toEqual(['✓ WavRecorder initialized', '✓ WavRecorder cleaned up']);
  });

  it('overlapping clean-ups (a stop and a leave) end the recorder once', async () => {
    await rec.acquireWavRecorder();
    await Promise.all([rec.cleanupWavRecorder(), rec.releaseWavRecorder()]);
    expect(StubRecorder.made).toHaveLength(1);
    expect(rec.wavRecorderRef.value).toBeNull();
    expect(warn()).toEqual([]);
    expect(log()).toEqual(['✓ WavRecorder initialized', '✓ WavRecorder cleaned up']);
  });

  it('a failed begin stays in place until a clean-up, which warns and clears it', async () => {
    rec.setLevelRecorderFactory(() => Object.assign(new StubRecorder(), { failBegin: true }));
    await rec.acquireWavRecorder();
    await rec.acquireWavRecorder();
    expect(StubRecorder.made).toHaveLength(1);
    expect(rec.wavRecorderUserCount()).toBe(2);
    expect(rec.wavRecorderRef.value?.recording).toBe(false);
    expect(error()).toEqual(['Failed to initialize WavRecorder:']);
    await rec.cleanupWavRecorder();
    expect(warn()).toEqual(['Error cleaning WavRecorder:']);
    expect(rec.wavRecorderRef.value).toBeNull();
    expect(log()).toEqual(['✓ WavRecorder cleaned up']);
  });

  it('a recorder that finishes starting after a clean-up is ended, not left open', async () => {
    let open!: () => void;
    rec.setLevelRecorderFactory(() => Object.assign(new StubRecorder(), { beginGate: new Promise<void>((r) => (open = r)) }));
    const acquiring = rec.acquireWavRecorder();
    await rec.cleanupWavRecorder();
    expect(rec.wavRecorderRef.value).toBeNull();
    open();
    await acquiring;
    expect(StubRecorder.made[0].ended).toBe(true);
    expect(rec.wavRecorderRef.value).toBeNull();
  });
});

describe('voice levels', () => {
  const sampleRate = 16000;
  const fft = 8192;
  const binOf = (f: number) => Math.round((f * fft) / sampleRate);

  it('spans C1 to B6 in 72 semitones', () => {
    expect(VOICE_BAND_FREQUENCIES).toHaveLength(72);
    expect(VOICE_BAND_FREQUENCIES[0]).toBeCloseTo(32.703, 3);
    expect(VOICE_BAND_FREQUENCIES[71]).toBeCloseTo(1975.53, 2);
  });

  it('takes the loudest bin of each band, mapped from -70..-30 dB onto 0..1 and clamped', () => {
    const bins = new Float32Array(fft / 2).fill(-Infinity);
    bins[binOf(440) + 1] = -50; // just above A4: the A4 band (index 45)
    bins[binOf(440) + 2] = -40;
    bins[binOf(3000)] = -10; // above B6: counts to the last band, clamped to 1
    bins[binOf(20)] = 0; // below C1: ignored
    const v = voiceLevels(bins, sampleRate, fft, -70, -30);
    expect(v[45]).toBeCloseTo(0.75);
    expect(v[71]).toBe(1);
    expect(v[0]).toBe(0);
    expect([...v].filter((x) => x > 0)).toHaveLength(2);
  });
});
