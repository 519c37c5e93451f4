import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeNative, type FakeNative } from '$lib/note/testing/fakeNative';

const goto = vi.fn(async (_url: string) => {});
const info = vi.fn();
vi.mock('$app/navigation', () => ({ goto: (url: string) => goto(url) }));
vi.mock('svelte-sonner', () => ({ toast: { info: (m: string) => info(m), error: vi.fn() } }));

import * as db from './notesDb.svelte';
import { recordingStore } from './recording.svelte';

let native: FakeNative;
let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  native = installFakeNative();
  db.resetConnection();
  db.notesStore.notes = [];
  recordingStore.isRunning = false;
  recordingStore.activeNoteSlug = null;
  goto.mockClear();
  info.mockClear();
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(2025, 2, 5, 7, 5, 9));
});

afterEach(() => {
  vi.useRealTimers();
  errors.mockRestore();
  native.uninstall();
});

describe('statement texts', () => {
  it('are exactly the stored layouts, line breaks and trailing spaces included', () => {
    expect(db.CREATE_TRANSCRIPTIONS_SQL).toBe(
      '\n  CREATE TABLE IF NOT EXISTS transcriptions (\n' +
        '    id INTEGER PRIMARY KEY AUTOINCREMENT, \n' +
        '    title TEXT NOT NULL, \n' +
        '    datetime TIMESTAMP DEFAULT CURRENT_TIMESTAMP, \n' +
        '    category TEXT NOT NULL, \n' +
        '    slug TEXT UNIQUE NOT NULL, \n' +
        '    json_data TEXT, -- new column to store JSON\n' +
        '    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n' +
        '  );\n',
    );
    expect(db.CREATE_WORKSPACES_SQL).toBe(
      '\n  CREATE TABLE IF NOT EXISTS workspaces (\n' +
        '    id INTEGER PRIMARY KEY AUTOINCREMENT,\n' +
        '    name TEXT NOT NULL UNIQUE,\n' +
        '    description TEXT,\n' +
        '    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP\n' +
        '  );\n',
    );
    expect(db.INSERT_NOTE_SQL).toBe(
      '\n  INSERT INTO transcriptions (title, datetime, category, slug, json_data)\n  VALUES ($1, $2, $3, $4, $5)\n',
    );
  });
});

describe('date-time text and slug', () => {
  it.each([
    [new Date(2025, 2, 5, 7, 5, 9), '2025-03-05 07:05:09'],
    [new Date(2024, 11, 31, 23, 59, 59), '2024-12-31 23:59:59'],
    [new Date(987, 0, 1, 0, 0, 0), '987-01-01 00:00:00'],
  ])('%s is written as %s', (date, text) => {
    expect(db.localDatetimeString(date)).toBe(text);
  });

  it('is the lowercase hex SHA-256 of the text', async () => {
    expect(await db.sha256Hex('abc')).toBe('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
    expect(db.isSlug(await db.sha256Hex('2025-03-05 07:05:09'))).toBe(true);
  });

  it.each([
    ['a'.repeat(64), true],
    ['A'.repeat(64), false],
    ['a'.repeat(63), false],
    ['../' + 'a'.repeat(61), false],
    [null, false],
  ])('isSlug(%s) is %s', (value, ok) => {
    expect(db.isSlug(value)).toBe(ok);
  });
});

describe('notes database', () => {
  it('creates workspaces then transcriptions over one connection, and passes failures on', async () => {
    await db.createTables();
    await db.createTables();
    expect(native.executed).toEqual([
      db.CREATE_WORKSPACES_SQL,
      db.CREATE_TRANSCRIPTIONS_SQL,
      db.CREATE_WORKSPACES_SQL,
      db.CREATE_TRANSCRIPTIONS_SQL,
    ]);
    expect(native.log().filter((c) => c === 'plugin:sql|load')).toHaveLength(1);

    native.failing.set('plugin:sql|execute', 'disk I/O error');
    await expect(db.createTables()).rejects.toBe('disk I/O error');
    expect(errors).toHaveBeenCalledWith('Error creating table:', 'disk I/O error');
  });

  it('retries the open after a failed one', async () => {
    native.failing.set('plugin:sql|load', 'unable to open database file');
    expect(await db.fetchNotes()).toEqual([]);
    native.failing.delete('plugin:sql|load');
    expect(await db.fetchNotes()).toBe(db.notesStore);
  });

  it('inserts a default-titled note, refreshes the list and opens it', async () => {
    db.notesStore.notes = [{}, {}, {}] as db.NoteRecord[];
    expect(await db.insertNote()).toBe(1);
    const row = native.rows[0];
    expect(row).toMatchObject({ title: 'New Meeting Note #4', datetime: '2025-03-05 07:05:09', category: 'default', json_data: null });
    expect(row.slug).toBe(await db.sha256Hex('2025-03-05 07:05:09'));
    expect(db.notesStore.notes).toHaveLength(1);
    expect(goto).toHaveBeenCalledWith(`/private/note?slug=${row.slug}`);
  });

  it.each([
    [{ title: 'Standup', id: 'e1' }, 'Standup'],
    [{ title: '', id: 'e2' }, 'New Meeting Note #1'],
    [{ id: 'e3', eventData: { attendees: [{ email: 'a@b' }] } }, 'New Meeting Note #1'],
  ])('stores the whole meeting %j with title %s', async (event, title) => {
    await db.insertNote(event);
    expect(native.rows[0].title).toBe(title);
    expect(JSON.parse(native.rows[0].json_data!)).toEqual(event);
  });

  it('refuses while a meeting is recorded and goes to that note', async () => {
    recordingStore.isRunning = true;
    recordingStore.activeNoteSlug = 'f'.repeat(64);
    expect(await db.insertNote()).toBe(0);
    expect(native.rows).toHaveLength(0);
    expect(info).toHaveBeenCalledWith(db.IN_PROGRESS_TOAST);
    expect(goto).toHaveBeenCalledWith(`/private/note?slug=${'f'.repeat(64)}`);
    expect(errors).not.toHaveBeenCalled();
  });

  it('answers 0 when opening the note being recorded fails', async () => {
    recordingStore.isRunning = true;
    recordingStore.activeNoteSlug = 'f'.repeat(64);
    goto.mockRejectedValueOnce(new Error('navigation aborted'));
    expect(await db.insertNote()).toBe(0);
    expect(native.rows).toHaveLength(0);
    expect(errors).toHaveBeenCalledWith('Error inserting data:', new Error('navigation aborted'));
  });

  it('overlapping New Notes (dashboard, tray, reminder) join the pending insert', async () => {
    const answers = await Promise.all([db.insertNote(), db.insertNote(), db.insertNote({ id: 'e1', title: 'Standup' })]);
    expect(answers).toEqual([1, 1, 1]);
    expect(native.rows.map((r) => r.title)).toEqual(['New Meeting Note #1']);
    expect(goto).toHaveBeenCalledTimes(1);
    // Once it has ended, the next press makes a note of its own.
    expect(await db.insertNote()).toBe(1);
    expect(native.rows).toHaveLength(2);
  });

  it('gives a second note of the same second the next free second', async () => {
    expect(await db.insertNote()).toBe(1);
    expect(await db.insertNote()).toBe(1);
    expect(native.rows.map((r) => r.datetime)).toEqual(['2025-03-05 07:05:09', '2025-03-05 07:05:10']);
    expect(native.rows[1].slug).toBe(await db.sha256Hex('2025-03-05 07:05:10'));
    expect(goto).toHaveBeenLastCalledWith(`/private/note?slug=${native.rows[1].slug}`);
  });

  it('gives up after a few taken seconds, and does not retry other failures', async () => {
    for (let i = 0; i < 5; i++) await db.insertNote();
    expect(await db.insertNote()).toBe(0);
    expect(native.rows).toHaveLength(5);
    expect(errors).toHaveBeenCalledWith('Error inserting data:', 'UNIQUE constraint failed: transcriptions.slug');

    vi.setSystemTime(new Date(2025, 2, 5, 8, 0, 0));
    native.failing.set('plugin:sql|execute', 'database is locked');
    const before = native.log().length;
    expect(await db.insertNote()).toBe(0);
    expect(native.log().slice(before).filter((c) => c === 'plugin:sql|execute')).toHaveLength(1);
    expect(goto).toHaveBeenCalledTimes(5);
  });

  it('still opens the new note when the refresh fails', async () => {
    db.notesStore.notes = [{ slug: 'old' }] as db.NoteRecord[];
    native.failing.set('plugin:sql|select', 'boom');
    expect(await db.insertNote()).toBe(1);
    expect(goto).toHaveBeenCalledTimes(1);
    expect(db.notesStore.notes).toEqual([{ slug: 'old' }]);
    expect(errors).toHaveBeenCalledWith('Error fetching data:', 'boom');
  });

  it('finds a note by slug, null for none or a failure', async () => {
    await db.insertNote();
    const slug = native.rows[0].slug;
    expect((await db.getNoteBySlug(slug))?.title).toBe('New Meeting Note #1');
    expect(await db.getNoteBySlug('0'.repeat(64))).toBeNull();
    expect(errors).not.toHaveBeenCalled();
    native.failing.set('plugin:sql|select', 'gone');
    expect(await db.getNoteBySlug(slug)).toBeNull();
    expect(errors).toHaveBeenCalledWith('Error fetching data by ID:', 'gone');
  });

  it('updates a title as given (title first, then slug) and refreshes', async () => {
    await db.insertNote();
    const slug = native.rows[0].slug;
    expect(await db.updateNoteTitle(slug, '')).toBe(1);
    expect(native.rows[0].title).toBe('');
    expect(native.bridge.calls.at(-2)?.args).toMatchObject({ values: ['', slug] });
    expect(db.notesStore.notes[0].title).toBe('');
    expect(await db.updateNoteTitle('0'.repeat(64), 'x')).toBe(0);
    native.failing.set('plugin:sql|execute', 'readonly');
    const before = native.log().length;
    expect(await db.updateNoteTitle(slug, 'y')).toBe(0);
    expect(native.log().slice(before)).not.toContain('plugin:sql|select');
    expect(errors).toHaveBeenCalledWith('Error updating note title:', 'readonly');
  });
});
