// Opening a note whose processing never finished (the app quit or crashed during the meeting,
// the page went, or a run failed): its notes and chat are loaded and the processing resumes at
// its first missing step. A transcript on disk is shown with its player and only the summary
// and title are made; without one the recordings are transcribed as after Stop.
import { toast } from 'svelte-sonner';
import { loadNoteHtmlIfAny, loadTranscript, type ConversationResult } from '$lib/note/data/noteFiles';
import { recordingStore } from '$lib/note/data/recording.svelte';
import { PROCESSING_WAITS_TOAST, resumeSummary, resumeTranscription, showResults, type ProcessedPage } from './processing';

/** What the resuming reads and calls of the page that opens the note. */
export interface RecoveredPage extends ProcessedPage {
  insertNotes(html: string): void;
  loadChatIfReadable(): Promise<void>;
  recovery: Promise<void> | null;
}

export type ResumeStep = 'transcribe' | 'summarize';

/** Where an unfinished note's processing starts again, given what its transcript file holds. */
export function firstMissingStep(transcript: ConversationResult | null): ResumeStep {
  return transcript !== null && typeof transcript === 'object' && Array.isArray(transcript.turns) ? 'summarize' : 'transcribe';
}

/** The transcript file's transcript; an empty, unreadable or malformed file counts as none. */
async function transcriptOnDisk(slug: string): Promise<ConversationResult | null> {
  try {
    return (await loadTranscript(slug)) ?? null;
  } catch (e) {
    console.error('Error loading transcript:', e);
    return null;
  }
}

export async function recoverNote(page: RecoveredPage): Promise<void> {
  // Its notes file may never have been written (a full disk when the note was made): the
  // recordings are processed all the same.
  const html = await loadNoteHtmlIfAny(page.slug);
  if (!page.alive) return;
  page.insertNotes(html);
  await page.loadChatIfReadable();
  const transcript = await transcriptOnDisk(page.slug);
  if (!page.alive) return;
  const step = firstMissingStep(transcript);
  if (step === 'summarize') {
    // Finished work is shown at once, whatever becomes of the summary.
    page.transcript = transcript;
    showResults(page, true);
  }
  if (recordingStore.isRunning) {
    // One recording or processing run at a time; this one waits for the next opening.
    toast.info(PROCESSING_WAITS_TOAST);
    return;
  }
  await page.resolveRecordingPaths();
  if (!page.alive || recordingStore.isRunning) return;
  if (step === 'summarize') {
    page.recovery = resumeSummary(page);
    return;
  }
  page.recovery = resumeTranscription(page);
}
