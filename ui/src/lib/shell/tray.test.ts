import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge, type FakeHandler } from '$lib/desktop/fake';

const insertNote = vi.fn(async () => 1);
vi.mock('$lib/note/data/notesDb.svelte', () => ({ insertNote: () => insertNote() }));
const { account, goto } = vi.hoisted(() => ({
  account: { userStore: { user: { id: 'u1' } as unknown } },
  goto: vi.fn(async () => {}),
}));
vi.mock('./account.svelte', () => account);
vi.mock('$app/navigation', () => ({ goto }));

import { settingsDialogOpen } from './appStores.svelte';
import { createTray } from './tray';

interface MenuEntry {
  id?: string;
  text?: string;
  enabled?: boolean;
  item?: string;
  handler?: string;
}

let bridge: FakeBridge;
let trays: Map<string, number>;
let windows: string[];
let failing: Record<string, string>;
let menus: MenuEntry[][];
// The native resource table: the ids open, at most TABLE_SIZE of them.
const TABLE_SIZE = 1024;
let open: Set<number>;
function add(rid: number): number {
  if (open.size >= TABLE_SIZE) throw `too many resources open (${TABLE_SIZE}): close one first`;
  open.add(rid);
  return rid;
}
// With slow answers (a few ms each): the calls unanswered at once, and the most there were.
let slowAnswers = false;
let pending = 0;
let mostPending = 0;

function handlers(): Record<string, FakeHandler> {
  const ok = (cmd: string, answer: (a: Record<string, unknown>) => unknown = () => null): FakeHandler => (a) => {
    const reply = () => {
      if (failing[cmd]) throw failing[cmd];
      return answer(a as Record<string, unknown>);
    };
    if (!slowAnswers) return reply();
    mostPending = Math.max(mostPending, ++pending);
    return new Promise((r) => setTimeout(r, 2)).then(reply).finally(() => pending--);
  };
  return {
    'plugin:tray|get_by_id': ok('get_by_id', (a) => trays.get(a.id as string) ?? null),
    'plugin:path|resolve_directory': ok('resolve', (a) => `/opt/harkwell/${a.path}`),
    'plugin:image|from_path': ok('image', () => add(7)),
    'plugin:app|version': ok('version', () => '2.0.3'),
    'plugin:tray|new': ok('tray_new', (a) => {
      const id = (a.options as { id: string }).id;
      trays.set(id, add(20));
      return [20, id];
    }),
    'plugin:menu|new': ok('menu_new', (a) => {
      const rid = add(31 + menus.length);
      menus.push((a.options as { items: MenuEntry[] }).items);
      return [rid, 'm'];
    }),
    'plugin:resources|close': ok('close_menu', (a) => {
      if (!open.delete(a.rid as number)) throw `resource id ${a.rid} not found`;
      return null;
    }),
    'plugin:tray|set_menu': ok('set_menu'),
    'plugin:tray|set_show_menu_on_left_click': ok('left'),
    'plugin:window|get_all_windows': ok('windows', () => windows),
    'plugin:window|show': ok('show'),
    'plugin:window|unminimize': ok('unminimize'),
    'plugin:window|set_focus': ok('set_focus'),
    'plugin:window|close': ok('close'),
    'plugin:window|destroy': ok('destroy'),
  };
}

const cmds = () => bridge.calls.map((c) => c.cmd.replace('plugin:', ''));
const menuEntries = (n = 0) => menus[n];

/** Clicks a menu entry the way the native side does: one message through its channel. */
async function choose(id: string, menu = 0) {
  const entry = menuEntries(menu).find((e) => e.id === id)!;
  bridge.calls.length = 0;
  bridge.sendToChannel(Number(entry.handler!.split(':')[1]), { id });
  await vi.waitFor(() => expect(cmds().length).toBeGreaterThan(0));
  await new Promise((r) => setTimeout(r, 0));
}

beforeEach(() => {
  trays = new Map();
  windows = ['main'];
  failing = {};
  menus = [];
  open = new Set();
  slowAnswers = false;
  pending = mostPending = 0;
  bridge = installFakeBridge(handlers());
  settingsDialogOpen.value = false;
  insertNote.mockClear();
  goto.mockClear();
  account.userStore.user = { id: 'u1' };
});
afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe('createTray', () => {
  it('creates the icon, the six entries, the menu and the left-click rule, one call after the other', async () => {
    slowAnswers = true;
    await createTray();
    expect(mostPending).toBe(1);
    expect(cmds()).toEqual([
      'tray|get_by_id',
      'path|resolve_directory',
      'image|from_path',
      'app|version',
      'tray|new',
      'menu|new',
      'tray|set_menu',
      'resources|close',
      'tray|set_show_menu_on_left_click',
    ]);
    const call = (cmd: string) => bridge.calls.find((c) => c.cmd === 'plugin:' + cmd)!.args as Record<string, unknown>;
    expect(call('path|resolve_directory')).toEqual({ directory: 11, path: 'icons/tray.png' });
    expect(call('tray|new')).toMatchObject({ options: { id: 'main-tray', tooltip: 'Harkwell', icon: 7, iconAsTemplate: true } });
    expect(call('tray|set_menu')).toEqual({ rid: 20, menu: [31, 'Menu'] });
    expect(call('resources|close')).toEqual({ rid: 31 });
    expect(call('tray|set_show_menu_on_left_click')).toEqual({ rid: 20, onLeft: true });
    // The icon and its image stay open; the menu is the tray's alone.
    expect([...open].sort()).toEqual([20, 7]);
    expect(menuEntries().map(({ handler, ...e }) => ({ ...e, channel: handler !== undefined }))).toEqual([
      { id: 'open', text: 'Open Harkwell', channel: true },
      { id: 'newNote', text: 'New Note', channel: true },
      { id: 'setting', text: 'Settings', channel: true },
      { id: 'version', text: 'Harkwell v2.0.3', enabled: false, channel: false },
      { item: 'Separator', channel: false },
      { id: 'quit', text: 'Quit', channel: true },
    ]);
  });

  it('after a reload gives the existing icon a menu whose entries reach the new page', async () => {
    trays.set('main-tray', 5);
    await createTray();
    expect(cmds()).toEqual(['tray|get_by_id', 'app|version', 'menu|new', 'tray|set_menu', 'resources|close']);
    expect(bridge.calls.at(-2)!.args).toEqual({ rid: 5, menu: [31, 'Menu'] });
    await choose('setting');
    expect(settingsDialogOpen.value).toBe(true);
  });

  it.each(['get_by_id', 'resolve', 'image', 'version', 'tray_new', 'menu_new', 'set_menu', 'close_menu', 'left'])(
    'rejects with the failure of %s',
    async (step) => {
      failing[step] = `${step} failed`;
      await expect(createTray()).rejects.toBe(`${step} failed`);
      // A menu the tray refused is closed all the same.
      if (step === 'set_menu') expect(cmds().at(-1)).toBe('resources|close');
      expect([...open].filter((rid) => rid > 30)).toEqual(step === 'close_menu' ? [31] : []);
    },
  );

  it('over more page loads than the resource table holds, each gives the icon its menu and leaves none open', async () => {
    await createTray();
    for (let load = 0; load < TABLE_SIZE + 100; load++) await createTray();
    expect(menus).toHaveLength(TABLE_SIZE + 101);
    expect([...open].sort()).toEqual([20, 7]);
    expect(bridge.calls.filter((c) => c.cmd === 'plugin:tray|set_menu').at(-1)!.args).toEqual({ rid: 20, menu: [31 + TABLE_SIZE + 100, 'Menu'] });
    // The last page's entries reach it.
    await choose('setting', TABLE_SIZE + 100);
    expect(settingsDialogOpen.value).toBe(true);
  });
});

describe('tray menu actions', () => {
  beforeEach(async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await createTray();
  });

  it.each([
    { id: 'open', withMain: ['window|get_all_windows', 'window|show', 'window|unminimize', 'window|set_focus'], withoutMain: ['window|get_all_windows'], note: false, settings: false },
    { id: 'newNote', withMain: ['window|get_all_windows', 'window|show', 'window|unminimize', 'window|set_focus'], withoutMain: ['window|get_all_windows'], note: true, settings: false },
    { id: 'setting', withMain: ['window|get_all_windows', 'window|show', 'window|unminimize', 'window|set_focus'], withoutMain: ['window|get_all_windows'], note: false, settings: true },
    { id: 'quit', withMain: ['window|get_all_windows', 'window|close', 'window|destroy'], withoutMain: ['window|get_all_windows'], note: false, settings: false },
  ])('$id', async ({ id, withMain, withoutMain, note, settings }) => {
    for (const [labels, expected] of [
      [['main'], withMain],
      [['notification'], withoutMain],
    ] as const) {
      windows = [...labels];
      settingsDialogOpen.value = false;
      insertNote.mockClear();
      await choose(id);
      expect(cmds()).toEqual(expected);
      expect(insertNote).toHaveBeenCalledTimes(note ? 1 : 0);
      expect(settingsDialogOpen.value).toBe(settings);
      if (expected === withMain) for (const c of bridge.calls.slice(1)) expect(c.args).toEqual({ label: 'main' });
    }
  });

  it('signed out, New Note shows the window and the sign-in page, and makes no note', async () => {
    account.userStore.user = null;
    await choose('newNote');
    expect(cmds()).toEqual(['window|get_all_windows', 'window|show', 'window|unminimize', 'window|set_focus']);
    expect(insertNote).not.toHaveBeenCalled();
    expect(goto).toHaveBeenCalledWith('/auth');
  });

  it('stops at a failing window step: no note, no flag, no destroy', async () => {
    failing.show = 'show failed';
    for (const id of ['newNote', 'setting']) await choose(id);
    expect(insertNote).not.toHaveBeenCalled();
    expect(settingsDialogOpen.value).toBe(false);
    failing.close = 'close failed';
    await choose('quit');
    expect(cmds()).toEqual(['window|get_all_windows', 'window|close']);
  });
});
