// Page wrapper of the tray service ("plugin:tray|..."). The framework keeps the icon for the
// life of the process and names it by resource id.
import { Channel, invoke } from './index';

export interface TrayOptions {
  id: string;
  tooltip?: string;
  icon?: number;
  iconAsTemplate?: boolean;
}

/** The resource id of the tray icon with this id, or null. */
export async function getTrayById(id: string): Promise<number | null> {
  const rid = await invoke<number | null>('plugin:tray|get_by_id', { id });
  return rid ? rid : null;
}

/** Creates a tray icon; its own events go to `handler`. Answers [resource id, tray id]. */
export function newTray(options: TrayOptions, handler: Channel = new Channel()): Promise<[number, string]> {
  return invoke<[number, string]>('plugin:tray|new', { options, handler });
}

export function setTrayMenu(rid: number, menuRid: number): Promise<void> {
  return invoke('plugin:tray|set_menu', { rid, menu: [menuRid, 'Menu'] });
}

export function setShowMenuOnLeftClick(rid: number, onLeft: boolean): Promise<void> {
  return invoke('plugin:tray|set_show_menu_on_left_click', { rid, onLeft });
}
