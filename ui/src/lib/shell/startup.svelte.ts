// The start-up hook: runs once per load of the main window's page, before the first route.
import { createTables } from '$lib/note/data/notesDb.svelte';
import { createAppFolders } from '$lib/note/data/noteFiles';
import { checkPerms, startCalendarPolling, userStore } from './account.svelte';
import { isWindows } from './platform';
import { createTray } from './tray';

/** Set when a start-up step failed: the root layout shows it instead of an empty window. */
export const startup = $state({ error: null as string | null });

function describe(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

export async function init(): Promise<void> {
  try {
    await createTray();
    await userStore.init();
    if (userStore.user !== null) startCalendarPolling(userStore);
    await createAppFolders();
    await createTables();
    if (!isWindows()) await checkPerms();
  } catch (e) {
    // Routing still starts so the window can say what went wrong; nothing is retried.
    console.error('Start-up failed:', e);
    startup.error = describe(e);
  }
}
