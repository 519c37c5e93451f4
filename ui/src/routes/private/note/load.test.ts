import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeNative, ROOT, type FakeNative } from '$lib/note/testing/fakeNative';
import { resetConnection } from '$lib/note/data/notesDb.svelte';
import { NOT_FOUND_MESSAGE } from '$lib/note/page/notePage.svelte';
import { load } from './+page';

const slug = 'd1'.repeat(32);
let native: FakeNative;
let errors: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  native = installFakeNative();
  native.dirs.add(ROOT);
  native.dirs.add(`${ROOT}/notes`);
  resetConnection();
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  errors.mockRestore();
  native.uninstall();
});

const run = (query: string) => (load as (e: { url: URL }) => Promise<unknown>)({ url: new URL(`http://x/private/note${query}`) });

describe('note route load', () => {
  it.each(['', '?slug=', `?slug=${slug.toUpperCase()}`, `?slug=../../${slug.slice(6)}`, '?slug=0'])(
    'answers 404 for %j before any path is built',
    async (query) => {
      await expect(run(query)).rejects.toMatchObject({ status: 404, body: { message: NOT_FOUND_MESSAGE } });
      expect(native.bridge.calls).toEqual([]);
    },
  );

  it('answers 404 for a slug without a row', async () => {
    await expect(run(`?slug=${slug}`)).rejects.toMatchObject({ status: 404 });
  });

  it('gives the row and whether its notes file is missing', async () => {
    native.rows.push({ id: 1, title: 't', datetime: '', category: 'default', slug, json_data: null, created_at: '' });
    expect(await run(`?slug=${slug}`)).toMatchObject({ currentNote: { slug }, newNote: true });
    native.files.set(`${ROOT}/notes/${slug}_note.md`, '');
    expect(await run(`?slug=${slug}`)).toMatchObject({ newNote: false });
  });

  it.each([`mic-${slug}.wav`, `sys-${slug}.wav`, `${slug}.wav`])(
    'a note with a recording (%s) is never new, even without its notes file',
    async (recording) => {
      native.rows.push({ id: 1, title: 't', datetime: '', category: 'default', slug, json_data: null, created_at: '' });
      native.dirs.add(`${ROOT}/audio-recordings`);
      native.files.set(`${ROOT}/audio-recordings/${recording}`, 'RIFF');
      expect(await run(`?slug=${slug}`)).toMatchObject({ newNote: false });
    },
  );

  it('answers 500 when the file check fails', async () => {
    native.failing.set('plugin:fs|exists', 'denied');
    await expect(run(`?slug=${slug}`)).rejects.toMatchObject({ status: 500, body: { message: 'Internal Error' } });
    expect(errors).toHaveBeenCalledWith('denied');
  });
});
