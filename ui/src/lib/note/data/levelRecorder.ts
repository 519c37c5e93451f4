// The level recorder: a second, low-rate microphone capture whose only use is the level bars.
// It measures and keeps nothing of the audio.

export const VOICE_BANDS = 72;
const C1_MIDI = 24;

/** Frequency of each equal-tempered semitone from C1 to B6 (A4 = 440 Hz). */
export const VOICE_BAND_FREQUENCIES: readonly number[] = Array.from(
  { length: VOICE_BANDS },
  (_, i) => 440 * 2 ** ((C1_MIDI + i - 69) / 12),
);

/**
 * Voice-band levels from analyser readings (dB per bin): each bin above C1 counts towards the
 * highest semitone below it; a band's level is its loudest bin mapped from minDb..maxDb onto
 * 0..1 and clamped (a band without bins gives 0).
 */
export function voiceLevels(
  bins: ArrayLike<number>,
  sampleRate: number,
  fftSize: number,
  minDb: number,
  maxDb: number,
): Float32Array {
  const loudest = new Float32Array(VOICE_BANDS).fill(-Infinity);
  const binWidth = sampleRate / fftSize;
  let band = 0;
  for (let i = 0; i < bins.length; i++) {
    const f = i * binWidth;
    if (f <= VOICE_BAND_FREQUENCIES[0]) continue;
    while (band + 1 < VOICE_BANDS && VOICE_BAND_FREQUENCIES[band + 1] < f) band++;
    if (bins[i] > loudest[band]) loudest[band] = bins[i];
  }
  const out = new Float32Array(VOICE_BANDS);
  for (let b = 0; b < VOICE_BANDS; b++) {
    const v = (loudest[b] - minDb) / (maxDb - minDb);
    out[b] = Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0;
  }
  return out;
}

export interface LevelRecorderOptions {
  sampleRate: number;
}

export class LevelRecorder {
  static readonly FFT_SIZE = 8192;
  recording = false;
  readonly sampleRate: number;
  private stream: MediaStream | null = null;
  private context: AudioContext | null = null;
  private source: MediaStreamAudioSourceNode | null = null;
  private analyser: AnalyserNode | null = null;
  private sink: GainNode | null = null;
  private begun = false;
  private ended = false;

  constructor(options: LevelRecorderOptions) {
    this.sampleRate = options.sampleRate;
  }

  /** Opens the microphone and the analyser graph at the recorder's rate. */
  async begin(): Promise<void> {
    if (this.begun) throw new Error('the level recorder has already begun');
    this.begun = true;
    this.stream = await navigator.mediaDevices.getUserMedia({
      audio: {
        echoCancellation: true,
        noiseSuppression: true,
        autoGainControl: true,
        sampleRate: this.sampleRate,
      },
    });
    try {
      this.context = new AudioContext({ sampleRate: this.sampleRate });
      this.source = this.context.createMediaStreamSource(this.stream);
      this.analyser = this.context.createAnalyser();
      this.analyser.fftSize = LevelRecorder.FFT_SIZE;
      this.analyser.smoothingTimeConstant = 0.1;
      this.source.connect(this.analyser);
      // Engines that render only what reaches the output (WebKitGTK) leave an analyser off
      // that path silent; a muted path to the output keeps it measuring without a sound.
      this.sink = this.context.createGain();
      this.sink.gain.value = 0;
      this.analyser.connect(this.sink);
      this.sink.connect(this.context.destination);
    } catch (e) {
      this.release();
      throw e;
    }
  }

  async record(): Promise<void> {
    if (!this.begun || this.ended || !this.analyser) throw new Error('the level recorder has not begun');
    if (this.recording) throw new Error('the level recorder is already recording');
    this.recording = true;
  }

  /** Stops and releases the microphone; nothing recorded is kept. */
  async end(): Promise<null> {
    if (!this.begun || !this.stream) throw new Error('the level recorder has not begun');
    if (this.ended) throw new Error('the level recorder has already ended');
    this.release();
    return null;
  }

  getFrequencies(
    analysisType: 'voice' = 'voice',
    minDecibels = -70,
    maxDecibels = -30,
  ): { values: Float32Array } {
    if (!this.analyser || this.ended) throw new Error('the level recorder is not running');
    void analysisType;
    const bins = new Float32Array(this.analyser.frequencyBinCount);
    this.analyser.getFloatFrequencyData(bins);
    return { values: voiceLevels(bins, this.sampleRate, LevelRecorder.FFT_SIZE, minDecibels, maxDecibels) };
  }

  private release(): void {
    this.ended = true;
    this.recording = false;
    this.stream?.getTracks().forEach((t) => t.stop());
    this.source?.disconnect();
    this.analyser?.disconnect();
    this.sink?.disconnect();
    void this.context?.close().catch(() => {});
    this.stream = null;
    this.source = null;
    this.analyser = null;
    this.sink = null;
    this.context = null;
  }
}
