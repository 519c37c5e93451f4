// Typed calls of the application's commands, one function per command, in the order of the
// native command table. Each resolves with the command's answer or fails with its error text.
import { invoke } from '$lib/desktop';

/** A recording's waveform: the largest magnitude (0 to 1) in each of equal spans of the audio. */
export interface RecordingPeaks {
  duration: number;
  peaks: number[];
}

/**
 * The address the note's recording (audio-recordings/<slug>.wav in the local-data folder) is
 * streamed from, with byte ranges, for as long as the application runs. The file need not
 * exist yet; any other path is refused.
 */
export function getRecordingUrl(filepath: string): Promise<string> {
  return invoke<string>('get_recording_url', { filepath });
}

/** The waveform and duration of the recording at `src`, an address getRecordingUrl gave. */
export function getRecordingPeaks(src: string): Promise<RecordingPeaks> {
  return invoke<RecordingPeaks>('get_recording_peaks', { src });
}
