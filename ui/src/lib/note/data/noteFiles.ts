// The application's local data folders and a note's files. Every note file is named by the
// note's slug; relative paths go with the AppLocalData base directory, absolute ones are built
// with the path service.
import { create, decodeText, exists, mkdir, readDir, readTextFile, readTextFileBytes, remove, writeTextFile } from '$lib/desktop/fs';
import { appLocalDataDir, BaseDirectory, join } from '$lib/desktop/path';

export const NOTES_DIR = 'notes';
export const TRANSCRIPTIONS_DIR = 'transcriptions';
export const RECORDINGS_DIR = 'audio-recordings';
export const MODELS_DIR = 'models';
export const SPEECH_MODEL_DIR = 'parakeet';
export const LANGUAGE_MODEL_DIR = 'qwen';

const base = { baseDir: BaseDirectory.AppLocalData };

export interface ChatMessage {
  id: string;
  role: 'user' | 'assistant';
  text: string;
  createdAt: number;
  /** Why an answer failed, shown beside its text on the page that asked; never saved. */
  reason?: string;
}

export interface Sentence {
  text: string;
  [key: string]: unknown;
}

export interface Turn {
  speaker: string;
  start_time: number;
  end_time: number;
  text: string;
  sentences: Sentence[];
}

export interface ConversationResult {
  full_conversation?: string;
  turns: Turn[];
  statistics?: Record<string, number>;
}

export const noteFile = (slug: string) => `${NOTES_DIR}/${slug}_note.md`;
export const summaryFile = (slug: string) => `${NOTES_DIR}/${slug}_summary.md`;
export const chatFile = (slug: string) => `${NOTES_DIR}/${slug}_chat.json`;
export const transcriptFile = (slug: string) => `${TRANSCRIPTIONS_DIR}/${slug}.json`;

/** All four checks first, then the missing folders, each call after the one before. */
export async function createAppFolders(): Promise<void> {
  const present = {
    notes: await exists(NOTES_DIR, base),
    recordings: await exists(RECORDINGS_DIR, base),
    transcriptions: await exists(TRANSCRIPTIONS_DIR, base),
    models: await exists(MODELS_DIR, base),
  };
  const make = [
    [present.notes, NOTES_DIR],
    [present.transcriptions, TRANSCRIPTIONS_DIR],
    [present.recordings, RECORDINGS_DIR],
    [present.models, MODELS_DIR],
  ] as const;
  for (const [there, dir] of make) {
    if (!there) await mkdir(dir, { ...base, recursive: true });
  }
}

export async function modelsExist(): Promise<boolean> {
  console.log('Checking if models exist...');
  const models = await join(await appLocalDataDir(), MODELS_DIR);
  const speech = await exists(await join(models, SPEECH_MODEL_DIR));
  const language = await exists(await join(models, LANGUAGE_MODEL_DIR));
  const result = speech && language;
  console.log('Model existence result: ', result);
  return result;
}

/**
 * A note is new while it has neither a notes file nor a recording: a note whose notes file could
 * not be written (a full disk) but whose meeting was recorded is never recorded over.
 */
export async function isNewNote(slug: string): Promise<boolean> {
  const notes = await join(await appLocalDataDir(), NOTES_DIR);
  if (await exists(await join(notes, `${slug}_note.md`))) return false;
  for (const name of [`mic-${slug}.wav`, `sys-${slug}.wav`, `${slug}.wav`]) {
    if (await exists(`${RECORDINGS_DIR}/${name}`, base)) return false;
  }
  return true;
}

/** Creates the note's four empty files; a file that already exists keeps its content. */
export async function createNoteFiles(slug: string): Promise<void> {
  try {
    for (const path of [chatFile(slug), summaryFile(slug), noteFile(slug), transcriptFile(slug)]) {
      if (!(await exists(path, base))) await create(path, base);
    }
  } catch (e) {
    console.error('Unable to create new note file: ', e);
  }
}

export function saveNoteHtml(slug: string, html: string): Promise<void> {
  return writeTextFile(noteFile(slug), html, base);
}

export function saveSummary(slug: string, summary: string): Promise<void> {
  return writeTextFile(summaryFile(slug), summary, base);
}

/** The chat as one compact JSON array, each message's keys in the order id, role, text, createdAt. */
export function chatToJson(messages: ChatMessage[]): string {
  return JSON.stringify(
    messages.map(({ id, role, text, createdAt }) => ({ id, role, text, createdAt })),
  );
}

export function saveChat(slug: string, messages: ChatMessage[]): Promise<void> {
  return writeTextFile(chatFile(slug), chatToJson(messages), base);
}

/**
 * A JSON file, or null when it is empty. `pause` (on a page, a frame) comes between reading,
 * decoding and parsing: a long meeting's transcript is megabytes, each step a long task.
 */
async function readJsonOrNull<T>(path: string, pause?: () => Promise<void>): Promise<T | null> {
  const bytes = await readTextFileBytes(path, base);
  await pause?.();
  const text = decodeText(bytes);
  if (text === '') return null;
  await pause?.();
  return JSON.parse(text) as T;
}

/** The transcript, or null when its file is empty; `pause` as for readJsonOrNull. */
export function loadTranscript(slug: string, pause?: () => Promise<void>): Promise<ConversationResult | null> {
  return readJsonOrNull<ConversationResult>(transcriptFile(slug), pause);
}

export function loadSummary(slug: string): Promise<string> {
  return readTextFile(summaryFile(slug), base);
}

export function loadNoteHtml(slug: string): Promise<string> {
  return readTextFile(noteFile(slug), base);
}

/** The notes HTML, or the empty text when the note has no notes file (it could not be written). */
export async function loadNoteHtmlIfAny(slug: string): Promise<string> {
  return (await exists(noteFile(slug), base)) ? loadNoteHtml(slug) : '';
}

export function loadChat(slug: string): Promise<ChatMessage[] | null> {
  return readJsonOrNull<ChatMessage[]>(chatFile(slug));
}

const SPLIT_RECORDING = /^(?:mic|sys)-([0-9a-f]{64})\.wav$/;

async function summaryIsBlank(slug: string): Promise<boolean> {
  const summary = await readTextFile(summaryFile(slug), base).catch(() => '');
  return summary.trim() === '';
}

/**
 * Whether the note's processing never finished: its split recordings are still on disk (they
 * are removed only once the summary has been saved) and it has no summary. A meeting cut
 * short by a quit, a crash or a failed processing run stays in this state until it is
 * processed.
 */
export async function hasUnprocessedRecording(slug: string): Promise<boolean> {
  const split =
    (await exists(`${RECORDINGS_DIR}/mic-${slug}.wav`, base)) || (await exists(`${RECORDINGS_DIR}/sys-${slug}.wav`, base));
  return split && (await summaryIsBlank(slug));
}

/** The slugs of every note whose processing never finished (see hasUnprocessedRecording). */
export async function unprocessedNotes(): Promise<Set<string>> {
  const found = new Set<string>();
  for (const entry of await readDir(RECORDINGS_DIR, base)) {
    const slug = SPLIT_RECORDING.exec(entry.name)?.[1];
    if (slug && !found.has(slug) && (await summaryIsBlank(slug))) found.add(slug);
  }
  return found;
}

export async function removeSplitAudio(micPath: string, sysPath: string): Promise<void> {
  try {
    await remove(micPath, base);
    await remove(sysPath, base);
  } catch (e) {
    console.error('Unable to remove split audio files: ', e);
  }
}
