// The level recorder against an engine that renders only what reaches the output, as WebKitGTK does.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LevelRecorder, VOICE_BAND_FREQUENCIES } from './levelRecorder';

class FakeNode {
  outputs: FakeNode[] = [];
  constructor(readonly context: FakeContext) {}
  connect<T extends FakeNode>(target: T): T {
    this.outputs.push(target);
    return target;
  }
  disconnect() {
    this.outputs = [];
  }
  /** Every path from here to the output, as lists of nodes. */
  pathsToOutput(): FakeNode[][] {
    if (this === this.context.destination) return [[this]];
    return this.outputs.flatMap((n) => n.pathsToOutput().map((p) => [this, ...p]));
  }
}

class FakeGain extends FakeNode {
  gain = { value: 1 };
}

/** Pulled only when rendered: off every path to the output it reads -Infinity in each bin. */
class FakeAnalyser extends FakeNode {
  fftSize = 2048;
  smoothingTimeConstant = 0.8;
  get frequencyBinCount() {
    return this.fftSize / 2;
  }
  getFloatFrequencyData(bins: Float32Array) {
    bins.fill(-Infinity);
    if (this.pathsToOutput().length === 0) return;
    bins.fill(-100);
    bins[Math.round((440 * this.fftSize) / this.context.sampleRate)] = -31;
  }
}

class FakeContext {
  readonly sampleRate: number;
  readonly destination: FakeNode;
  static made: FakeContext[] = [];
  constructor(options: { sampleRate: number }) {
    this.sampleRate = options.sampleRate;
    this.destination = new FakeNode(this);
    FakeContext.made.push(this);
  }
  createMediaStreamSource() {
    return new FakeNode(this);
  }
  createAnalyser() {
    return new FakeAnalyser(this);
  }
  createGain() {
    return new FakeGain(this);
  }
  close() {
    return Promise.resolve();
  }
}

beforeEach(() => {
  FakeContext.made = [];
  vi.stubGlobal('AudioContext', FakeContext);
  vi.stubGlobal('navigator', {
    mediaDevices: { getUserMedia: vi.fn(async () => ({ getTracks: () => [{ stop() {} }] })) },
  });
});

afterEach(() => vi.unstubAllGlobals());

describe('the level recorder', () => {
  it('reads the microphone where only what reaches the output is rendered, without a sound', async () => {
    const recorder = new LevelRecorder({ sampleRate: 48000 });
    await recorder.begin();
    const { values } = recorder.getFrequencies('voice', -70, -30);
    // The tone's bin lies just below 440 Hz: it counts towards the semitone below A4.
    const a4 = VOICE_BAND_FREQUENCIES.indexOf(440);
    expect(Math.max(...values)).toBeGreaterThan(0.9);
    expect(values.indexOf(Math.max(...values))).toBe(a4 - 1);

    // Every path to the speakers is muted.
    const context = FakeContext.made[0];
    const analyserPaths = (recorder as unknown as { analyser: FakeNode }).analyser.pathsToOutput();
    expect(analyserPaths.length).toBeGreaterThan(0);
    for (const path of analyserPaths) expect(path.some((n) => n instanceof FakeGain && n.gain.value === 0)).toBe(true);
    expect(context.destination).toBeDefined();
    await recorder.end();
  });
});
