// The application's own commands, one typed function each, in the order of the native
// dispatcher's table (src/lib/dispatcher.cpp). Each resolves with the command's answer or
// rejects with its error text.
import { invoke } from '$lib/desktop';
import type { ConversationResult } from '$lib/note/data/noteFiles';

export const initializeAudioFile = (filepath: string) => invoke<null>('initialize_audio_file', { filepath });
export const appendAudioData = (filepath: string, audioData: number[]) =>
  invoke<null>('append_audio_data', { filepath, audioData });
export const finalizeAudioFile = (filepath: string) => invoke<null>('finalize_audio_file', { filepath });
export const startDualRecording = (micFilepath: string, sysFilepath: string) =>
  invoke<null>('start_dual_recording', { micFilepath, sysFilepath });
export const stopDualRecording = (micFilepath: string, sysFilepath: string) =>
  invoke<null>('stop_dual_recording', { micFilepath, sysFilepath });

export interface TranscribeMeetingArgs {
  modelPath: string;
  denoiseModelPath: string;
  micAudioPath: string;
  systemAudioPath: string;
  audioOutputPath: string;
  transcriptionOutputPath: string;
  tmpOutputPath: string;
}
export const transcribeMeeting = (args: TranscribeMeetingArgs) =>
  invoke<ConversationResult>('transcribe_meeting', { ...args });
export const clearTranscriber = () => invoke<unknown>('clear_transcriber', {});

export interface UnzipResult {
  success: boolean;
  message: string;
  files_extracted: number;
}
export const unzip = (filename: string, folder: string) => invoke<UnzipResult>('unzip', { filename, folder });

export const llmInitialize = (modelDir: string) => invoke<string>('llm_initialize', { modelDir });
/** Resolves once the whole reply has been streamed as `llm-chunk` events. */
export const llmChat = (message: string) => invoke<null>('llm_chat', { message });
export const llmStop = () => invoke<string>('llm_stop', {});
export const llmReset = () => invoke<string>('llm_reset', {});
export const llmDestroy = () => invoke<string>('llm_destroy', {});
export const llmGetStats = () => invoke<Record<string, number | boolean>>('llm_get_stats', {});
export const llmGetHistory = () => invoke<{ history_length: number; last_generated: string }>('llm_get_history', {});
export const llmGetFullHistory = () => invoke<string[]>('llm_get_full_history', {});

export interface TokenCounts {
  /** Each text's size as the first message of a conversation (chat template included). */
  tokens: number[];
  /** The loaded model's context: prompt and reply together. */
  context: number;
  /** The most tokens one reply may have. */
  max_new_tokens: number;
}
/** Counted with the loaded model's own tokenizer; fails with "LLM not initialized" without one. */
export const llmCountTokens = (texts: string[]) => invoke<TokenCounts>('llm_count_tokens', { texts });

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
export const getRecordingUrl = (filepath: string) => invoke<string>('get_recording_url', { filepath });
/** The waveform and duration of the recording at `src`, an address getRecordingUrl gave. */
export const getRecordingPeaks = (src: string) => invoke<RecordingPeaks>('get_recording_peaks', { src });

/** The slug of the note whose recording stopped when the page before this one went (once), or null. */
export const takeStoppedRecording = () => invoke<string | null>('take_stopped_recording', {});

export const resetMicPermission = (origin: string) => invoke<null>('reset_mic_permission', { origin });

/** The command names above, in the table's order. */
export const COMMAND_NAMES = [
  'initialize_audio_file',
  'append_audio_data',
  'finalize_audio_file',
  'start_dual_recording',
  'stop_dual_recording',
  'transcribe_meeting',
  'clear_transcriber',
  'unzip',
  'llm_initialize',
  'llm_chat',
  'llm_stop',
  'llm_reset',
  'llm_destroy',
  'llm_get_stats',
  'llm_get_history',
  'llm_get_full_history',
  'llm_count_tokens',
  'get_recording_url',
  'get_recording_peaks',
  'take_stopped_recording',
  'reset_mic_permission',
] as const;
