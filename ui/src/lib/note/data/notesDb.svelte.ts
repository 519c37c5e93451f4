// The notes database: one row per meeting note in the table `transcriptions` of notes.db,
// reached only through the SQL service over one connection kept for the whole run.
import { goto } from '$app/navigation';
import { toast } from 'svelte-sonner';
import { Database } from '$lib/desktop/sql';
import { recordingStore } from './recording.svelte';

export const NOTES_DB_URL = 'sqlite:notes.db';

export const CREATE_TRANSCRIPTIONS_SQL = `
  CREATE TABLE IF NOT EXISTS transcriptions (
    id INTEGER PRIMARY KEY AUTOINCREMENT, 
    title TEXT NOT NULL, 
    datetime TIMESTAMP DEFAULT CURRENT_TIMESTAMP, 
    category TEXT NOT NULL, 
    slug TEXT UNIQUE NOT NULL, 
    json_data TEXT, -- new column to store JSON
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
  );
`;

export const CREATE_WORKSPACES_SQL = `
  CREATE TABLE IF NOT EXISTS workspaces (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    description TEXT,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
  );
`;

export const INSERT_NOTE_SQL = `
  INSERT INTO transcriptions (title, datetime, category, slug, json_data)
  VALUES ($1, $2, $3, $4, $5)
`;

export const SELECT_NOTES_SQL = 'SELECT * FROM transcriptions';
export const SELECT_NOTE_BY_SLUG_SQL = 'SELECT * FROM transcriptions WHERE slug = ?';
export const UPDATE_NOTE_TITLE_SQL = 'UPDATE transcriptions SET title = ? WHERE slug = ?';

export const IN_PROGRESS_TOAST =
  'This Meeting is currently in progress. Please stop the meeting before creating a new note.';

/** How many following seconds insertNote tries when a note already holds the slug of "now". */
const SLUG_TRIES = 5;

export interface NoteRecord {
  id: number;
  title: string;
  datetime: string;
  category: string;
  slug: string;
  json_data: string | null;
  created_at: string;
}

/** A calendar meeting as the account code hands it on; stored whole in `json_data`. */
export interface CalendarEvent {
  id?: string;
  title?: string;
  time?: string;
  endTime?: string;
  date?: string;
  eventData?: { attendees?: unknown[]; [key: string]: unknown };
  [key: string]: unknown;
}

export const notesStore: { notes: NoteRecord[] } = $state({ notes: [] });

let db: Database | null = null;

export async function getDb(): Promise<Database> {
  if (db) return db;
  db = await Database.load(NOTES_DB_URL);
  return db;
}

/** Forgets the connection (tests start each case with a fresh one). */
export function resetConnection(): void {
  db = null;
}

function two(n: number): string {
  return String(n).padStart(2, '0');
}

/** Local wall-clock time as YYYY-MM-DD HH:MM:SS. */
export function localDatetimeString(date: Date = new Date()): string {
  return (
    `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
    `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`
  );
}

export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

/** A note slug is 64 lowercase hexadecimal characters; nothing else may reach a file path. */
export function isSlug(value: unknown): value is string {
  return typeof value === 'string' && /^[0-9a-f]{64}$/.test(value);
}

export async function createTables() {
  try {
    const handle = await getDb();
    await handle.execute(CREATE_WORKSPACES_SQL, []);
    return await handle.execute(CREATE_TRANSCRIPTIONS_SQL, []);
  } catch (e) {
    console.error('Error creating table:', e);
    throw e;
  }
}

export async function fetchNotes(): Promise<{ notes: NoteRecord[] } | []> {
  try {
    const handle = await getDb();
    notesStore.notes = await handle.select<NoteRecord>(SELECT_NOTES_SQL, []);
    return notesStore;
  } catch (e) {
    console.error('Error fetching data:', e);
    return [];
  }
}

async function slugTaken(handle: Database, slug: string): Promise<boolean> {
  const rows = await handle.select<NoteRecord>(SELECT_NOTE_BY_SLUG_SQL, [slug]);
  return rows.length > 0;
}

/**
 * What the UI does with a new note or a new recording while a recording or its processing
 * runs: it says so and opens the note being recorded. Rejects when that navigation fails.
 */
export async function openNoteInProgress(): Promise<void> {
  toast.info(IN_PROGRESS_TOAST);
  await goto(`/private/note?slug=${recordingStore.activeNoteSlug}`);
}

let pendingInsert: Promise<number> | null = null;

/**
 * Creates a note and opens it. Inserts run one at a time: a call while one is pending, from
 * whichever entry point (dashboard, tray, reminder), joins it and answers its result.
 */
export function insertNote(event?: CalendarEvent): Promise<number> {
  if (pendingInsert) return pendingInsert;
  const run = (async () => {
    try {
      return await insertOnce(event);
    } finally {
      pendingInsert = null;
    }
  })();
  pendingInsert = run;
  return run;
}

async function insertOnce(event?: CalendarEvent): Promise<number> {
  if (recordingStore.isRunning) {
    try {
      await openNoteInProgress();
    } catch (e) {
      console.error('Error inserting data:', e);
    }
    return 0;
  }
  try {
    const n = notesStore.notes.length;
    const title =
      event && typeof event.title === 'string' && event.title !== '' ? event.title : `New Meeting Note #${n + 1}`;
    const now = Date.now();
    const handle = await getDb();
    const jsonData = event ? JSON.stringify(event) : null;
    // The slug is the digest of the creation second: when that second already has a note
    // (two notes in one second, a clock set back), the next seconds are tried.
    let rowsAffected = 0;
    let slug = '';
    for (let attempt = 0; ; attempt++) {
      const datetime = localDatetimeString(new Date(now + attempt * 1000));
      slug = await sha256Hex(datetime);
      try {
        ({ rowsAffected } = await handle.execute(INSERT_NOTE_SQL, [title, datetime, 'default', slug, jsonData]));
        break;
      } catch (e) {
        if (attempt + 1 >= SLUG_TRIES || !(await slugTaken(handle, slug))) throw e;
      }
    }
    await fetchNotes();
    await goto(`/private/note?slug=${slug}`);
    return rowsAffected;
  } catch (e) {
    console.error('Error inserting data:', e);
    return 0;
  }
}

export async function getNoteBySlug(slug: string | null): Promise<NoteRecord | null> {
  try {
    const handle = await getDb();
    const rows = await handle.select<NoteRecord>(SELECT_NOTE_BY_SLUG_SQL, [slug]);
    return rows[0] ?? null;
  } catch (e) {
    console.error('Error fetching data by ID:', e);
    return null;
  }
}

export async function updateNoteTitle(slug: string, title: string): Promise<number> {
  let rowsAffected: number;
  try {
    const handle = await getDb();
    ({ rowsAffected } = await handle.execute(UPDATE_NOTE_TITLE_SQL, [title, slug]));
  } catch (e) {
    console.error('Error updating note title:', e);
    return 0;
  }
  await fetchNotes();
  return rowsAffected;
}
