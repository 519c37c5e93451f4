// The tray the real start-up builds, read back from the devhost's record of the window-only
// stand-ins: one icon for the process, and a fresh menu from each page load, which leaves
// nothing open in the resource table.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { devhostSession } from './harness';
import { bundleModules } from './wrappers';

const session = devhostSession();

interface Call {
  service?: string;
  call: string;
  id?: string;
  icon?: string | null;
  menu?: string | null;
  tooltip?: string;
  onLeft?: boolean;
  items?: { id?: string; text?: string; enabled?: boolean; item?: string }[];
}

async function calls(): Promise<Call[]> {
  const res = await fetch(session.host.url + '__devhost/calls', { headers: { 'X-Desktop-Token': session.host.token } });
  expect(res.status).toBe(200);
  return (await res.json()) as Call[];
}

const trayCalls = async () => (await calls()).filter((c) => c.service === 'tray');

async function waitForTrayCalls(n: number): Promise<Call[]> {
  await expect.poll(async () => (await trayCalls()).length, { timeout: 20_000 }).toBeGreaterThanOrEqual(n);
  return trayCalls();
}

const ENTRIES = ['Open Harkwell', 'New Note', 'Settings', 'Harkwell v2.0.3', 'Separator', 'Quit'];

async function menuItems(menuId: string | null | undefined) {
  return (await calls()).find((c) => c.service === 'menu' && c.id === menuId)?.items;
}

describe('tray icon and menu', () => {
  it('is made once with the resource icon, a menu of the Open, New Note, Settings, version and Quit entries, opened by either button', async () => {
    await session.browser.page.goto(session.host.url);
    const made = await waitForTrayCalls(3);
    // The menu and the left-button setting go out together, in either order.
    expect(made[0].call).toBe('new');
    expect(made.slice(1).map((c) => c.call).sort()).toEqual(['set_menu', 'set_show_menu_on_left_click']);
    const byCall = (name: string) => made.find((c) => c.call === name)!;
    expect(made[0]).toMatchObject({ id: 'main-tray', tooltip: 'Harkwell' });
    expect(made[0].icon).toMatch(/\/icons\/tray\.png$/);
    expect(byCall('set_show_menu_on_left_click')).toMatchObject({ id: 'main-tray', onLeft: true });
    expect(await menuItems(byCall('set_menu').menu)).toEqual([
      { id: 'open', text: 'Open Harkwell', enabled: true },
      { id: 'newNote', text: 'New Note', enabled: true },
      { id: 'setting', text: 'Settings', enabled: true },
      { id: 'version', text: 'Harkwell v2.0.3', enabled: false },
      { item: 'Separator' },
      { id: 'quit', text: 'Quit', enabled: true },
    ]);
  });

  it('gets a new menu of the same entries after a reload instead of a second icon', async () => {
    const before = await trayCalls();
    await session.browser.page.reload();
    const added = (await waitForTrayCalls(before.length + 1)).slice(before.length);
    expect(added.map((c) => c.call)).toEqual(['set_menu']);
    expect(added[0].menu).not.toBe(before[1].menu);
    expect((await menuItems(added[0].menu))?.map((i) => i.text ?? i.item)).toEqual(ENTRIES);
  });

  it('leaves the resource table as it found it over more page loads than the table holds', async () => {
    const { page } = session.browser;
    await page.goto(session.host.url);
    await waitForTrayCalls(3);
    const before = await freeResources(page);
    expect(before).toBeGreaterThan(900);
    // The reloaded page's tray set-up ends with the close of its handle on the menu.
    const closed = page.waitForResponse((r) => new URL(r.url()).pathname === '/ipc/' + encodeURIComponent('plugin:resources|close'), { timeout: 30_000 });
    await page.reload();
    await closed;
    expect(await freeResources(page)).toBe(before);

    // The start-up's own tray set-up, as that many page loads would run it against this process.
    await page.evaluate(await trayModule());
    const loads = 1100;
    const failures = await page.evaluate(async (n) => {
      const failed: string[] = [];
      for (let i = 0; i < n; i++) await window.trayModule.createTray().catch((e: unknown) => failed.push(String(e)));
      return failed;
    }, loads);
    expect(failures).toEqual([]);
    expect(await freeResources(page)).toBe(before);
    const menus = (await trayCalls()).filter((c) => c.call === 'set_menu');
    expect((await menuItems(menus.at(-1)!.menu))?.map((i) => i.text ?? i.item)).toEqual(ENTRIES);
  }, 400_000);
});

declare global {
  interface Window {
    trayModule: { createTray(): Promise<void> };
  }
}

/** The tray module of the UI, for page.evaluate, without the stores its menu actions reach. */
function trayModule(): Promise<string> {
  return bundleModules(`export { createTray } from './shell/tray';`, 'trayModule', {
    '$app/navigation': 'export const goto = async () => {};',
    '$lib/note/data/notesDb.svelte': 'export const insertNote = async () => 0;',
    './account.svelte': 'export const userStore = { user: null };',
  });
}

/** How many more objects the devhost's resource table takes now: filled with empty menus, which are closed again. */
function freeResources(page: Page): Promise<number> {
  return page.evaluate(async () => {
    const invoke = window.__DESKTOP__!.core.invoke;
    const made: number[] = [];
    try {
      for (let i = 0; i < 2048; i++) made.push((await invoke<[number, string]>('plugin:menu|new', { kind: 'Menu', options: { items: [] } }))[0]);
    } catch (e) {
      if (!String(e).includes('too many resources open')) throw e;
    }
    for (const rid of made) await invoke('plugin:resources|close', { rid });
    return made.length;
  });
}
