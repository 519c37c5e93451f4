// A page that went during a meeting (its web process ended, a reload) took the meeting's
// recording with it: the native side stopped it and kept the files. The next page tells the
// person which meeting it was, where they will look: on the page, and on the desktop too
// while the window is hidden or minimized; never over another meeting under way.
import { goto } from '$app/navigation';
import { sendNotification } from '$lib/desktop/notification';
import { takeStoppedRecording } from '$lib/native/commands';
import { getDb, SELECT_NOTE_BY_SLUG_SQL, type NoteRecord } from '$lib/note/data/notesDb.svelte';
import { dismissStoppedRecording, stoppedRecording, untilNoMeetingRuns } from './stoppedMessage.svelte';
import { showMainWindow } from './tray';

export const STOPPED_RECORDING_BODY =
  'Harkwell had to reload its window. What was recorded is kept and will be processed when you open the note.';
export const OPEN_NOTE = 'Open note';

export function stoppedRecordingTitle(meeting: string): string {
  return `The recording of "${meeting}" stopped`;
}

export function openStoppedNote(slug: string): void {
  dismissStoppedRecording();
  void goto(`/private/note?slug=${slug}`);
}

export async function tellOfStoppedRecording(hidden: () => boolean = () => document.visibilityState === 'hidden'): Promise<void> {
  const slug = await takeStoppedRecording();
  if (!slug) return;
  // The take waits for the stop, and another meeting may have started meanwhile: the person
  // learns of this one once that meeting has ended, unless they have opened its note by then.
  if (!(await untilNoMeetingRuns(slug))) return;
  const rows = await (await getDb()).select<NoteRecord>(SELECT_NOTE_BY_SLUG_SQL, [slug]).catch(() => []);
  const title = stoppedRecordingTitle(rows[0]?.title || 'your meeting');
  // A page that came back on that very note needs no message of it.
  const onItsNote = location.pathname === '/private/note' && new URLSearchParams(location.search).get('slug') === slug;
  if (!onItsNote) stoppedRecording.message = { slug, title };
  if (hidden()) {
    // Opened from the desktop, the note needs the page's message no more.
    await sendNotification({ title, body: STOPPED_RECORDING_BODY }, () => void showMainWindow().then(() => openStoppedNote(slug)));
  }
}
