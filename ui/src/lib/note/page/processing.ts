// The processing of a meeting's recordings on its note page: transcription, summary (whole, or
// in parts for a meeting too long for the model's context), title, unload and clean-up. A run
// acts on the page that started it and goes on when that page is left.
//
// Finished work is kept and shown: a transcript is shown with its player when the summary
// fails, and the failure stays on the page with a way to try the summary again. A meeting with
// no speech, or whose recordings cannot be read, is finished with a summary that says so.
//
// A page opened on the note while a run goes on (the person left and came back) learns how the
// run ended through `processingRunOf`: the run's own page may be gone by then.
import { invalidateAll } from '$app/navigation';
import { toast } from 'svelte-sonner';
import { appLocalDataDir, join, resourceDir } from '$lib/desktop/path';
import { llmDestroy, transcribeMeeting } from '$lib/native/commands';
import { updateNoteTitle } from '$lib/note/data/notesDb.svelte';
import { removeSplitAudio, saveSummary, type ConversationResult } from '$lib/note/data/noteFiles';
import { endFailedProcessing, recordingStore } from '$lib/note/data/recording.svelte';
import { planSummary, summarizeInParts, type CountTokens } from './fit';
import { collectFreshReply, collectReply, initLlm, markLlmActivity, withLlm } from './llm';
import { markdownWithoutHtml } from './markdown';
import { warmMediaEngine } from './mediaEngine';
import { TITLE_PROMPT } from './prompts';
import type { NoteEditorInstance } from './editorHandle';

/** What a run reads and changes of the page that started it. */
export interface ProcessedPage {
  readonly slug: string;
  /** False once the page has been left. */
  readonly alive: boolean;
  readonly micCapture: { readonly micFilePath: string; readonly sysFilePath: string };
  readonly countTokens: CountTokens;
  readonly summaryEditor: Pick<NoteEditorInstance, 'commands' | 'setEditable'> | null;
  transcript: ConversationResult | null;
  summaryText: string;
  summaryProgress: string | null;
  summaryFailure: string | null;
  processingFailure: string | null;
  isCompleted: boolean;
  aiPanelOpen: boolean;
  loadPlayerSource(): Promise<void>;
  resolveRecordingPaths(): Promise<void>;
}

export const EMPTY_SUMMARY_TEXT = 'The language model gave an empty summary.';
export const SUMMARY_FAILED_PREFIX = 'The summary could not be written: ';
export const SUMMARY_PROGRESS_TEXT = 'Summarising...';
export const NO_SPEECH_SUMMARY = "No speech was detected in this meeting's recordings, so it has no transcript or summary.";
export const UNREADABLE_RECORDING_SUMMARY =
  "This meeting's recordings could not be read, so it has no transcript or summary.";
export const PROCESSING_FAILED_PREFIX = 'The recordings could not be processed: ';
export const PROCESSING_WAITS_TOAST =
  "This note's recordings have not been processed yet. Open it again when the meeting in progress has ended.";

/** The message of an error object (a DOMException too), else the value as text. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'object' && e !== null && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  return String(e);
}

/**
 * Transcription failures that no later run can change: the meeting is finished without a
 * transcript. The WAV reader's own verdicts on a file (not a WAV file, a format it does not
 * take) stay so; a text of the system's, "… (os error N)", a sample read that failed or a
 * recording that is not there (too many open files, an I/O error, a folder not mounted) may
 * pass, and the meeting waits, unprocessed, for another run.
 */
export function finishedWithoutTranscript(error: string): string | null {
  if (error === 'No speech detected in either audio file!') return NO_SPEECH_SUMMARY;
  const unreadable =
    (error.startsWith('Failed to open audio file: ') && !/\(os error \d+\)$/.test(error)) ||
    /^Audio with \d+ channels is not supported$/.test(error);
  return unreadable ? UNREADABLE_RECORDING_SUMMARY : null;
}

/** Why a language-model step failed, in a person's words. */
export function languageModelTrouble(e: unknown, loadError: string | null): string {
  const text = errorText(e);
  if (loadError !== null) return `the language model could not be loaded (${loadError}).`;
  if (text === 'LLM not initialized') return 'the language model is not loaded.';
  if (text.startsWith('Generation error: ')) return `the language model stopped with an error (${text.slice(18)}).`;
  if (text === EMPTY_SUMMARY_TEXT) return 'the language model gave an empty summary.';
  // Follows a colon: a sentence's capital goes, an abbreviation's stays.
  const lower = /^[A-Z][a-z]/.test(text) ? text.charAt(0).toLowerCase() + text.slice(1) : text;
  return lower.endsWith('.') ? lower : `${lower}.`;
}

class SaveFailed extends Error {}

/** Paths of a run: the note's files under the local data folder, the models, the denoiser. */
async function runPaths(slug: string) {
  const resources = await resourceDir();
  const local = await appLocalDataDir();
  const modelPath = await join(local, 'models/parakeet');
  const denoiseModelPath = await join(resources, 'assets/deepfilternet.onnx');
  const recordings = await join(local, 'audio-recordings');
  const transcripts = await join(local, 'transcriptions');
  const audioOutputPath = await join(recordings, `${slug}.wav`);
  const transcriptionOutputPath = await join(transcripts, `${slug}.json`);
  return { modelPath, denoiseModelPath, recordings, audioOutputPath, transcriptionOutputPath };
}

/** How a processing run ended, as a page opened on its note meanwhile shows it. */
export type RunEnd =
  | { kind: 'finished' }
  /** The transcript is there, the summary is not: the summary's failure, in words. */
  | { kind: 'summary-failed'; reason: string }
  /** The meeting was not processed: why, in words. */
  | { kind: 'failed'; reason: string };

interface Run {
  slug: string;
  ended: Promise<RunEnd>;
  /** A failure that only a toast told (the run's page has no notice of it). */
  toldFailure: string | null;
}

/** The run under way; one at a time, as the recording store allows. */
let currentRun: Run | null = null;

/** The end of the processing run of the note under way, or null when none runs for it. */
export function processingRunOf(slug: string): Promise<RunEnd> | null {
  return currentRun?.slug === slug ? currentRun.ended : null;
}

/**
 * Runs `chain` as the processing of the page's note: a page opened on the note before it ends
 * awaits its end through `processingRunOf`, since the chain acts on the page that started it.
 */
export function trackProcessing(page: ProcessedPage, chain: () => Promise<void>): Promise<void> {
  let settle!: (end: RunEnd) => void;
  const run: Run = { slug: page.slug, ended: new Promise((resolve) => (settle = resolve)), toldFailure: null };
  currentRun = run;
  return (async () => {
    try {
      await chain();
    } finally {
      if (currentRun === run) currentRun = null;
      settle(runEnd(page, run));
    }
  })();
}

function runEnd(page: ProcessedPage, run: Run): RunEnd {
  if (page.processingFailure !== null) return { kind: 'failed', reason: page.processingFailure };
  if (run.toldFailure !== null) return { kind: 'failed', reason: PROCESSING_FAILED_PREFIX + run.toldFailure };
  if (page.summaryFailure !== null) return { kind: 'summary-failed', reason: page.summaryFailure };
  return { kind: 'finished' };
}

/** A processing run that failed: the mark is cleared, the status idle, the user told. */
export function failProcessing(e: unknown): void {
  endFailedProcessing();
  const text = errorText(e);
  if (currentRun) currentRun.toldFailure = text;
  toast.error(text);
}

/** The page's finished layout: Summary tab, player, transcript and the side panel. */
export function showResults(page: ProcessedPage, withPlayer: boolean): void {
  if (withPlayer) void page.loadPlayerSource().catch(() => {});
  page.isCompleted = true;
  page.aiPanelOpen = true;
}

/** Puts a summary into the page's Summary editor (a page that was left has none to fill). */
function showSummary(page: ProcessedPage, summary: string): void {
  page.summaryText = summary;
  if (page.summaryEditor && page.alive) {
    page.summaryEditor.setEditable(false);
    if (summary !== '') page.summaryEditor.commands.insertContent(markdownWithoutHtml(summary), { contentType: 'markdown' });
  }
}

/** Stop's processing: the recordings turned into transcript, summary and title. */
export async function transcribeAndSummarize(page: ProcessedPage): Promise<void> {
  page.processingFailure = null;
  warmMediaEngine();
  try {
    await withLlm(() => llmDestroy());
    recordingStore.noteStatus = 'transcribing';
    const paths = await runPaths(page.slug);
    if (!page.micCapture.micFilePath) await page.resolveRecordingPaths();
    let result: ConversationResult;
    try {
      result = await transcribeMeeting({
        modelPath: paths.modelPath,
        denoiseModelPath: paths.denoiseModelPath,
        micAudioPath: page.micCapture.micFilePath,
        systemAudioPath: page.micCapture.sysFilePath,
        audioOutputPath: paths.audioOutputPath,
        transcriptionOutputPath: paths.transcriptionOutputPath,
        tmpOutputPath: paths.recordings,
      });
    } catch (e) {
      const why = finishedWithoutTranscript(errorText(e));
      if (why === null) throw e;
      console.error('Error during transcription:', e);
      await finishWithoutTranscript(page, why);
      return;
    }
    page.transcript = result;
    await summarizeAndClean(page, false);
  } catch (e) {
    console.error('Error during transcription:', e);
    // The note stays unprocessed, its recordings kept: the page says why and offers another run.
    endFailedProcessing();
    page.processingFailure = PROCESSING_FAILED_PREFIX + errorText(e);
    if (!page.alive) toast.error(errorText(e));
  }
}

/**
 * Another transcription of a note whose last one failed (its Try again), or of an unfinished
 * note being opened. Refused while another run holds the recording store.
 */
export async function resumeTranscription(page: ProcessedPage): Promise<void> {
  if (!takeStore(page, 'transcribing')) return;
  await trackProcessing(page, () => transcribeAndSummarize(page));
}

/** Takes the recording store for a run of the page's note; false (and the user told) while another holds it. */
function takeStore(page: ProcessedPage, status: 'transcribing' | 'summarizing'): boolean {
  if (recordingStore.isRunning) {
    toast.info(PROCESSING_WAITS_TOAST);
    return false;
  }
  markLlmActivity();
  recordingStore.isRunning = true;
  recordingStore.activeNoteSlug = page.slug;
  recordingStore.noteStatus = status;
  return true;
}

/**
 * A meeting that has nothing to transcribe is finished: its summary says why (once, where the
 * summary would be), the recordings stay as they are and it is not offered for processing again.
 * `afterSave` runs only once the summary is saved: a failed save leaves the meeting unprocessed,
 * and `saveFailed` tells why (by default in a toast).
 */
export async function finishWithoutTranscript(
  page: ProcessedPage,
  why: string,
  afterSave?: () => Promise<void>,
  saveFailed: (e: unknown) => void = failProcessing,
): Promise<void> {
  try {
    await saveSummary(page.slug, why);
  } catch (e) {
    console.error('Failed to summarize', e);
    saveFailed(e);
    return;
  }
  await afterSave?.();
  showSummary(page, why);
  recordingStore.noteStatus = 'completed';
  recordingStore.isRunning = false;
  recordingStore.activeNoteSlug = null;
  showResults(page, false);
  await invalidateAll();
}

/**
 * Summary, title, unload, removal of the split recordings and the end of the run, from a
 * transcript the page holds. `shown`: the page already shows the transcript (a resumed note).
 */
async function summarizeAndClean(page: ProcessedPage, shown: boolean): Promise<void> {
  // From the load to the unload, the summary and the title share one hold of the model:
  // the title prompt relies on the summary being the model's last exchange.
  const failure = await withLlm(async () => {
    const loadError = await initLlm();
    console.log('Transcription completed successfully!');
    recordingStore.noteStatus = 'summarizing';
    const failed = await summarize(page, loadError);
    await generateTitle(page);
    // Only frees memory: a model that stays loaded changes nothing of the meeting's work.
    await llmDestroy().catch((e: unknown) => console.error('Error during transcription:', e));
    return failed;
  });
  // Without a summary the run has not finished: the recordings stay for a later one.
  if (failure === null) await removeSplitAudio(page.micCapture.micFilePath, page.micCapture.sysFilePath);
  recordingStore.isRunning = false;
  recordingStore.activeNoteSlug = null;
  if (failure !== null) {
    recordingStore.noteStatus = 'idle';
    page.summaryFailure = failure;
    // The transcript is finished work: it is shown, with its player, beside the failure.
    if (!shown && page.transcript) showResults(page, true);
  }
  await invalidateAll();
}

/** Writes the summary; answers the failure in words, or null when it was saved. */
export async function summarize(page: ProcessedPage, loadError: string | null = null): Promise<string | null> {
  recordingStore.noteStatus = 'summarizing';
  page.summaryFailure = null;
  page.summaryProgress = SUMMARY_PROGRESS_TEXT;
  try {
    const plan = await planSummary(page.transcript, page.countTokens);
    const summary =
      plan.kind === 'whole'
        ? await collectReply(plan.prompt)
        : await summarizeInParts(plan.parts, plan.limits, {
            count: page.countTokens,
            askAfresh: collectFreshReply,
            progress: (text) => (page.summaryProgress = text),
          });
    console.log('LLM generation complete');
    if (summary.trim() === '') throw new Error(EMPTY_SUMMARY_TEXT);
    showSummary(page, summary);
    await saveSummary(page.slug, summary).catch((e: unknown) => {
      throw new SaveFailed(`The summary could not be saved: ${errorText(e)}`);
    });
    recordingStore.noteStatus = 'completed';
    showResults(page, true);
    return null;
  } catch (e) {
    console.error('Failed to summarize', e);
    if (e instanceof SaveFailed) return e.message;
    return SUMMARY_FAILED_PREFIX + languageModelTrouble(e, loadError);
  } finally {
    page.summaryProgress = null;
  }
}

export async function generateTitle(page: ProcessedPage): Promise<void> {
  try {
    const reply = await collectReply(TITLE_PROMPT, (text) => console.log('Title chunk:', text));
    const title = reply.trim();
    // A reply of white space only is no title: the note keeps the one it has.
    if (title !== '') void updateNoteTitle(page.slug, title);
  } catch (e) {
    console.error('Failed to create note title', e);
  }
}

/**
 * The summary of a note whose transcript is there and whose summary is not: after a failed
 * summary (its Try again), or when such a note is opened. Refused while another run holds the
 * recording store.
 */
export async function resumeSummary(page: ProcessedPage): Promise<void> {
  if (!takeStore(page, 'summarizing')) return;
  await trackProcessing(page, () => summaryRun(page));
}

async function summaryRun(page: ProcessedPage): Promise<void> {
  warmMediaEngine();
  page.summaryFailure = null;
  page.summaryProgress = SUMMARY_PROGRESS_TEXT;
  try {
    if (!page.micCapture.micFilePath) await page.resolveRecordingPaths();
    // A chat may have loaded the model with a conversation of its own: the summary starts afresh.
    await withLlm(() => llmDestroy());
    await summarizeAndClean(page, true);
  } catch (e) {
    console.error('Error during transcription:', e);
    page.summaryProgress = null;
    page.summaryFailure = SUMMARY_FAILED_PREFIX + languageModelTrouble(e, null);
    endFailedProcessing();
  }
}
