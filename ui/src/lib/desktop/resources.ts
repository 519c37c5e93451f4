// Page wrapper of the resource table ("plugin:resources|close"). An object the page created
// (a menu, an image, a tray icon) stays in the table until it is closed, also after the page.
import { invoke } from './index';

/** Drops the page's handle: what holds the object (a tray holds its menu) keeps it alive. */
export function closeResource(rid: number): Promise<void> {
  return invoke('plugin:resources|close', { rid });
}
