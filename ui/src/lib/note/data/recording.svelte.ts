// The UI's one record of the recording under way, its elapsed counter and the shared level
// recorder. Created once when the UI starts; nothing of it is saved.
import { LevelRecorder } from './levelRecorder';

export { LevelRecorder };

export type NoteStatus = 'idle' | 'recording' | 'recording_done' | 'transcribing' | 'summarizing' | 'completed';

export interface RecordingState {
  isRunning: boolean;
  activeNoteSlug: string | null;
  noteStatus: NoteStatus;
  recordingStartTime: number | null;
  recordingElapsed: number;
}

export const recordingStore: RecordingState = $state({
  isRunning: false,
  activeNoteSlug: null,
  noteStatus: 'idle',
  recordingStartTime: null,
  recordingElapsed: 0,
});

export const ELAPSED_TICK_MS = 1000;
export const LEVEL_RECORDER_SAMPLE_RATE = 16000;

/** What the store needs of a level recorder (the real one, or a stand-in in tests). */
export interface LevelSource {
  recording: boolean;
  begin(): Promise<void>;
  record(): Promise<void>;
  end?(): Promise<unknown>;
  getFrequencies(type: 'voice', minDb: number, maxDb: number): { values: ArrayLike<number> };
}

// The recorder object itself stays plain: readers follow the replacement of `value`.
export const wavRecorderRef: { value: LevelSource | null } = $state({ value: null });
const wavRecorderUsers = $state({ value: 0 });

let elapsedTimerId: ReturnType<typeof setInterval> | null = null;
let createRecorder: () => LevelSource = () => new LevelRecorder({ sampleRate: LEVEL_RECORDER_SAMPLE_RATE });

/** Tests replace the level recorder's maker; returns the previous one. */
export function setLevelRecorderFactory(make: () => LevelSource): () => LevelSource {
  const previous = createRecorder;
  createRecorder = make;
  return previous;
}

export function wavRecorderUserCount(): number {
  return wavRecorderUsers.value;
}

export function startElapsedTimer(): void {
  if (elapsedTimerId !== null) return;
  elapsedTimerId = setInterval(() => {
    const start = recordingStore.recordingStartTime;
    // Worked out from the clock at every tick, so late ticks cause no drift.
    if (start) recordingStore.recordingElapsed = Math.floor((Date.now() - start) / 1000);
  }, ELAPSED_TICK_MS);
}

export function stopElapsedTimer(): void {
  if (elapsedTimerId === null) return;
  clearInterval(elapsedTimerId);
  elapsedTimerId = null;
  recordingStore.recordingElapsed = 0;
}

async function initWavRecorder(): Promise<void> {
  if (wavRecorderRef.value) return;
  let recorder: LevelSource | null = null;
  try {
    recorder = createRecorder();
    // Stored before anything is awaited, so a second acquire creates no second recorder.
    wavRecorderRef.value = recorder;
    await recorder.begin();
    await recorder.record();
    if (wavRecorderRef.value !== recorder) {
      // A clean-up came while the recorder was starting: nothing refers to it any more, so
      // its microphone must be closed here.
      await recorder.end?.().catch(() => {});
      return;
    }
    console.log('✓ WavRecorder initialized');
  } catch (e) {
    console.error('Failed to initialize WavRecorder:', e);
    if (recorder && wavRecorderRef.value !== recorder) await recorder.end?.().catch(() => {});
  }
}

export async function acquireWavRecorder(): Promise<void> {
  wavRecorderUsers.value += 1;
  await initWavRecorder();
}

export async function releaseWavRecorder(): Promise<void> {
  wavRecorderUsers.value = Math.max(0, wavRecorderUsers.value - 1);
  if (wavRecorderUsers.value === 0) await cleanupWavRecorder();
}

export async function cleanupWavRecorder(): Promise<void> {
  const recorder = wavRecorderRef.value;
  if (!recorder) return;
  // Taken out of the handle before its end is awaited: a clean-up that overlaps this one
  // (a stop and a leave of the page) finds nothing left to end.
  wavRecorderRef.value = null;
  wavRecorderUsers.value = 0;
  if (recorder.end) {
    try {
      await recorder.end();
    } catch (e) {
      console.warn('Error cleaning WavRecorder:', e);
    }
  }
  console.log('✓ WavRecorder cleaned up');
}

/** Ends a processing run that failed: the recording mark is cleared and the status is idle. */
export function endFailedProcessing(): void {
  recordingStore.isRunning = false;
  recordingStore.activeNoteSlug = null;
  recordingStore.noteStatus = 'idle';
}
