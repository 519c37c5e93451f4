import { fetchNotes } from '$lib/note/data/notesDb.svelte';

export async function load(): Promise<Record<string, never>> {
  await fetchNotes();
  return {};
}
