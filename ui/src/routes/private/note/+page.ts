import { error } from '@sveltejs/kit';
import { getNoteBySlug, isSlug, type NoteRecord } from '$lib/note/data/notesDb.svelte';
import { NOT_FOUND_MESSAGE } from '$lib/note/page/notePage.svelte';
import { isNewNote } from '$lib/note/data/noteFiles';
import type { PageLoad } from './$types';

export const load: PageLoad = async ({ url }) => {
  const slug = url.searchParams.get('slug');
  // The slug names files: anything but a note slug never reaches a path.
  if (!isSlug(slug)) error(404, NOT_FOUND_MESSAGE);
  let newNote: boolean;
  let currentNote: NoteRecord | null;
  try {
    newNote = await isNewNote(slug);
    currentNote = await getNoteBySlug(slug);
  } catch (e) {
    console.error(e);
    error(500, 'Internal Error');
  }
  if (!currentNote) error(404, NOT_FOUND_MESSAGE);
  return { currentNote, newNote };
};
