// The tray icon "main-tray" and its menu: the user's handle on the application while the
// main window is hidden, and the only Quit.
import { goto } from '$app/navigation';
import { invoke } from '$lib/desktop';
import { getVersion } from '$lib/desktop/app';
import { imageFromPath } from '$lib/desktop/image';
import { newMenu, type MenuItem } from '$lib/desktop/menu';
import { closeResource } from '$lib/desktop/resources';
import { getTrayById, newTray, setShowMenuOnLeftClick, setTrayMenu } from '$lib/desktop/tray';
import { getWindow, type WindowHandle } from '$lib/desktop/window';
import { insertNote } from '$lib/note/data/notesDb.svelte';
import { userStore } from './account.svelte';
import { settingsDialogOpen } from './appStores.svelte';

export const TRAY_ID = 'main-tray';
export const MAIN_WINDOW = 'main';
const RESOURCE_DIRECTORY = 11;

export async function showMainWindow(): Promise<WindowHandle | undefined> {
  const win = await getWindow(MAIN_WINDOW);
  if (!win) return undefined;
  await win.show();
  await win.unminimize();
  await win.setFocus();
  return win;
}

export function resolveTrayIconPath(): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', { directory: RESOURCE_DIRECTORY, path: 'icons/tray.png' });
}

/** Signed out, it leads to the sign-in page like every other way into the private pages. */
export async function newNoteFromTray(): Promise<void> {
  await showMainWindow();
  if (userStore.user === null) {
    await goto('/auth');
    return;
  }
  await insertNote();
}

export async function openSettingsFromTray(): Promise<void> {
  await showMainWindow();
  settingsDialogOpen.value = true;
}

export async function quitFromTray(): Promise<void> {
  const win = await getWindow(MAIN_WINDOW);
  if (!win) return;
  await win.close();
  await win.destroy();
}

/** Menu actions are not awaited by anyone: a failure ends on the console. */
function run(action: () => Promise<unknown>): () => void {
  return () => {
    action().catch((e) => console.error(e));
  };
}

export function trayMenuItems(version: string): MenuItem[] {
  return [
    { id: 'open', text: 'Open Harkwell', action: run(showMainWindow) },
    { id: 'newNote', text: 'New Note', action: run(newNoteFromTray) },
    { id: 'setting', text: 'Settings', action: run(openSettingsFromTray) },
    { id: 'version', text: `Harkwell v${version}`, enabled: false },
    { item: 'Separator' },
    { id: 'quit', text: 'Quit', action: run(quitFromTray) },
  ];
}

/**
 * Gives the tray a new menu. The tray keeps the menu it is given; the page's handle on it is
 * closed at once, so no load of the page leaves a menu behind in the resource table.
 */
async function giveMenu(trayRid: number, version: string): Promise<void> {
  const [menuRid] = await newMenu(trayMenuItems(version));
  await setTrayMenu(trayRid, menuRid).finally(() => closeResource(menuRid));
}

/**
 * Creates the tray icon once per process. A later load of the page finds it and gives it a
 * new menu: the old menu's actions belonged to the page that is gone and would reach nothing.
 */
export async function createTray(): Promise<void> {
  const existing = await getTrayById(TRAY_ID);
  if (existing !== null) {
    await giveMenu(existing, await getVersion());
    return;
  }
  const iconPath = await resolveTrayIconPath();
  const icon = await imageFromPath(iconPath);
  const version = await getVersion();
  const [trayRid] = await newTray({ id: TRAY_ID, tooltip: 'Harkwell', icon, iconAsTemplate: true });
  await giveMenu(trayRid, version);
  await setShowMenuOnLeftClick(trayRid, true);
}
