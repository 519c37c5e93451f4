// The signed-in frame and the dashboard mounted in jsdom over the fake native side.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createRawSnippet, flushSync, mount, tick, unmount } from 'svelte';
import { installFakeNative, ROOT, type FakeNative } from '$lib/note/testing/fakeNative';

// Whole pages mounted in jsdom: on a loaded machine one test can take several seconds.
vi.setConfig({ testTimeout: 30_000 });

const goto = vi.fn(async (_url: string) => {});
vi.mock('$app/navigation', () => ({ goto: (url: string) => goto(url), invalidateAll: vi.fn(async () => {}) }));
const refresh = vi.fn(async () => {});
vi.mock('../account.svelte', async (original) => ({
  ...(await original<typeof import('../account.svelte')>()),
  refreshAccessToken: () => refresh(),
}));

import PrivateLayout from '../../../routes/private/+layout.svelte';
import DashboardPage from '../../../routes/private/dashboard/+page.svelte';
import { fetchNotes, notesStore, resetConnection, type NoteRecord } from '$lib/note/data/notesDb.svelte';
import { recordingStore } from '$lib/note/data/recording.svelte';
import { userStore } from '../account.svelte';
import { notificationsPanelOpen, settingsDialogOpen, workspacePanelOpen } from '../appStores.svelte';

let native: FakeNative;
let target: HTMLElement;
let frame: ReturnType<typeof mount> | null;
let logs: ReturnType<typeof vi.spyOn>;
let warns: ReturnType<typeof vi.spyOn>;

const slugOf = (i: number) => String(i).padStart(64, 'c');
function row(i: number, title: string, datetime: string, json_data: string | null = null): NoteRecord {
  return { id: i, title, datetime, category: 'default', slug: slugOf(i), json_data, created_at: '' };
}

async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
  await tick();
}

async function mountFrame(withDashboard = true) {
  await fetchNotes();
  const page = createRawSnippet(() => ({
    render: () => '<div class="page"></div>',
    setup: (el: Element) => {
      if (!withDashboard) return;
      const c = mount(DashboardPage, { target: el });
      return () => void unmount(c);
    },
  }));
  frame = mount(PrivateLayout, { target, props: { children: page } });
  await settle();
}

const text = (root: ParentNode = document.body) => root.textContent?.replace(/\s+/g, ' ').trim() ?? '';
const headings = () => [...target.querySelectorAll('main main h2')].map((h) => h.textContent?.trim());
const cardTitles = (sel = '[data-testid="note-card"]') =>
  [...target.querySelectorAll(sel)].map((c) => c.querySelector('[data-slot="card-title"]')?.textContent?.trim());
const buttonByText = (name: string, root: ParentNode = document.body) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === name) as HTMLButtonElement | undefined;
const byLabel = (label: string) => document.querySelector(`[aria-label="${label}"]`) as HTMLElement | null;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(2025, 5, 15, 12, 0, 0));
  window.matchMedia ??= ((q: string) =>
    ({ matches: false, media: q, addEventListener() {}, removeEventListener() {} }) as unknown as MediaQueryList);
  native = installFakeNative();
  resetConnection();
  notesStore.notes = [];
  Object.assign(recordingStore, { isRunning: false, activeNoteSlug: null });
  userStore.user = null;
  settingsDialogOpen.value = false;
  workspacePanelOpen.value = false;
  notificationsPanelOpen.value = false;
  goto.mockClear();
  logs = vi.spyOn(console, 'log').mockImplementation(() => {});
  warns = vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  target = document.createElement('div');
  document.body.append(target);
  frame = null;
});

afterEach(async () => {
  if (frame) await unmount(frame);
  await settle();
  target.remove();
  document.body.innerHTML = '';
  vi.useRealTimers();
  vi.restoreAllMocks();
  native.uninstall();
});

describe('dashboard', () => {
  it('shows the empty state with no notes', async () => {
    await mountFrame();
    expect(text(target)).toContain('No Meeting');
    expect(text(target)).toContain('Create meeting now');
    expect(target.querySelector('img[alt="decoration"]')).not.toBeNull();
    expect(text(target)).toContain('Welcome back, User');
  });

  it('lists day groups newest first and keeps the live note out of them', async () => {
    native.rows.push(
      row(1, 'Older', '2025-06-10 10:00:00'),
      row(2, 'Morning', '2025-06-15 09:00:00'),
      row(3, 'Late', '2025-06-14 21:15:00', JSON.stringify({ eventData: { attendees: [{}, {}, {}] } })),
      row(4, 'Afternoon', '2025-06-15 14:00:00'),
    );
    await mountFrame();
    expect(headings()).toEqual(['Today', 'Yesterday', 'June 10, 2025']);
    expect(cardTitles()).toEqual(['Afternoon', 'Morning', 'Late', 'Older']);
    const late = [...target.querySelectorAll('[data-testid="note-card"]')][2];
    expect(text(late)).toContain('3 Members');
    expect(text(late)).toContain('9:15 PM Yesterday');

    Object.assign(recordingStore, { isRunning: true, activeNoteSlug: slugOf(3) });
    await settle();
    expect(headings()).toEqual(['Live', 'Today', 'June 10, 2025']);
    expect(cardTitles('[data-testid="live-note-card"]')).toEqual(['Late']);
    expect(cardTitles()).toEqual(['Afternoon', 'Morning', 'Older']);

    buttonByText('Join')!.click();
    expect(goto).toHaveBeenLastCalledWith(`/private/note?slug=${slugOf(3)}`);
  });

  it('calls a note "Completed" only once its recordings have been processed', async () => {
    native.rows.push(row(1, 'Quit mid-meeting', '2025-06-15 09:00:00'), row(2, 'Done', '2025-06-15 10:00:00'), row(3, 'Kept', '2025-06-15 11:00:00'));
    native.dirs.add(`${ROOT}/audio-recordings`);
    native.dirs.add(`${ROOT}/notes`);
    native.files.set(`${ROOT}/audio-recordings/mic-${slugOf(1)}.wav`, 'mic');
    native.files.set(`${ROOT}/audio-recordings/sys-${slugOf(1)}.wav`, 'sys');
    native.files.set(`${ROOT}/notes/${slugOf(1)}_summary.md`, '');
    native.files.set(`${ROOT}/audio-recordings/${slugOf(2)}.wav`, 'mixed');
    // Split recordings whose removal failed after a saved summary: the processing finished.
    native.files.set(`${ROOT}/audio-recordings/sys-${slugOf(3)}.wav`, 'sys');
    native.files.set(`${ROOT}/notes/${slugOf(3)}_summary.md`, '# S');
    // The look at the recordings is held: until it answers no card says anything of its note.
    let answer!: () => void;
    const held = new Promise<void>((ok) => (answer = ok));
    const invoke = native.bridge.api.core.invoke;
    native.bridge.api.core.invoke = async (cmd, ...rest) => {
      if (cmd === 'plugin:fs|read_dir') await held;
      return invoke(cmd, ...rest);
    };
    const badges = () =>
      Object.fromEntries(
        [...target.querySelectorAll('[data-testid="note-card"]')].map((c) => [
          c.querySelector('[data-slot="card-title"]')?.textContent?.trim(),
          c.querySelector('[data-slot="badge"]')?.textContent?.trim(),
        ]),
      );
    await mountFrame();
    expect(badges()).toEqual({ 'Quit mid-meeting': undefined, Done: undefined, Kept: undefined });
    answer();
    await settle();
    expect(badges()).toEqual({ 'Quit mid-meeting': 'Not processed', Done: 'Completed', Kept: 'Completed' });
  });

  it('shows unreadable rows under "Unknown date" instead of failing the page', async () => {
    native.rows.push(row(1, 'Good', '2025-06-15 09:00:00'), row(2, 'Broken', 'not a date', '{oops'));
    await mountFrame();
    expect(headings()).toEqual(['Today', 'Unknown date']);
    const broken = [...target.querySelectorAll('[data-testid="note-card"]')][1];
    expect(text(broken)).toContain('Broken');
    expect(text(broken)).toContain('1 Member');
  });

  it('greets by first name as the user changes', async () => {
    await mountFrame();
    userStore.user = { user_metadata: { full_name: 'Ann Maria Lee' } };
    await settle();
    expect(text(target)).toContain('Welcome back, Ann');
  });

  it('New Meeting creates one note however often it is pressed while the insert runs', async () => {
    native.rows.push(row(1, 'First', '2025-06-15 09:00:00'));
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const realExecute = native.bridge.api.core.invoke;
    native.bridge.api.core.invoke = async (cmd, args, opts) => {
      if (cmd === 'plugin:sql|execute') await gate;
      return realExecute(cmd, args, opts);
    };
    await mountFrame();
    const press = () => buttonByText('New Meeting')!.click();
    press();
    press();
    press();
    release();
    await settle();
    expect(native.rows.map((r) => r.title)).toEqual(['First', 'New Meeting Note #2']);
    expect(goto).toHaveBeenCalledTimes(1);
    press();
    // A loaded machine can take more than settle()'s turns for the insert and the list.
    await vi.waitFor(() => expect(native.rows).toHaveLength(3));
  });
});

describe('token refresh', () => {
  function fakeIntervals() {
    vi.useRealTimers();
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] });
    vi.setSystemTime(new Date(2025, 5, 15, 12, 0, 0));
    refresh.mockClear();
  }

  it('signed in: none at mount, the first at 300,000 ms, then every 300 s until the frame goes', async () => {
    fakeIntervals();
    userStore.user = { user_metadata: { full_name: 'Ann Lee' } };
    await mountFrame(false);
    expect(refresh).not.toHaveBeenCalled();
    vi.advanceTimersByTime(299_999);
    expect(refresh).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(refresh).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(300_000);
    expect(refresh).toHaveBeenCalledTimes(2);
    await unmount(frame!);
    frame = null;
    vi.advanceTimersByTime(900_000);
    expect(refresh).toHaveBeenCalledTimes(2);
  });

  it('signed out: never, also when the user signs in later', async () => {
    fakeIntervals();
    await mountFrame(false);
    userStore.user = { user_metadata: { full_name: 'Ann Lee' } };
    vi.advanceTimersByTime(900_000);
    expect(refresh).not.toHaveBeenCalled();
  });
});

describe('sidebar', () => {
  it('holds list items only in its menu list, its separators inside them', async () => {
    await mountFrame(false);
    const lists = [...target.querySelectorAll('[data-sidebar="menu"]')];
    expect(lists.length).toBeGreaterThan(0);
    for (const ul of lists) expect([...ul.children].map((c) => c.tagName)).toEqual(Array(ul.children.length).fill('LI'));
    const menu = target.querySelector('[data-sidebar="content"] [data-sidebar="menu"]')!;
    expect(menu.querySelectorAll(':scope > li > [data-sidebar="separator"]')).toHaveLength(2);
  });
});

describe('signed-in frame', () => {
  it('hands each reminder click to the account code once, and none after the frame is gone', async () => {
    await mountFrame(false);
    native.bridge.emitNative('notification-click', { eventId: 'e1' });
    expect(warns.mock.calls).toEqual([['No event found for clicked notification.']]);
    expect(logs).toHaveBeenCalledWith('notification clicked:', { eventId: 'e1' });
    await unmount(frame!);
    frame = null;
    await settle();
    native.bridge.emitNative('notification-click', { eventId: 'e2' });
    expect(warns).toHaveBeenCalledTimes(1);
  });

  it('settings dialog keeps its tab across closing, and the three last tabs share one highlight', async () => {
    await mountFrame(false);
    settingsDialogOpen.value = true;
    const tab = (name: string) => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent?.trim() === name) as HTMLElement;
    const selected = () =>
      [...document.querySelectorAll('[role="tab"][aria-selected="true"]')].map((t) => t.textContent?.trim());
    // Its code is fetched on the first opening.
    await vi.waitFor(() => expect(selected()).toEqual(['General']), { timeout: 20_000 });
    expect(text()).toContain('General Settings');
    tab('Notification').click();
    await settle();
    expect(text()).toContain('Notification Settings');

    byLabel('Close settings')!.click();
    await settle();
    expect(settingsDialogOpen.value).toBe(false);
    settingsDialogOpen.value = true;
    await settle();
    expect(selected()).toEqual(['Notification']);

    tab('Language').click();
    await settle();
    expect(selected()).toEqual(['Language', 'Help & Support', 'Profile']);
    expect(text(document.querySelector('[role="tabpanel"]')!)).toBe('');
  });

  it('workspace panel: four rows that only log, a close button, and a catcher over the page', async () => {
    await mountFrame(false);
    byLabel('Workspaces')!.click();
    await settle();
    expect(workspacePanelOpen.value).toBe(true);
    const panel = document.querySelector('section[aria-label="Workspace (4)"]')!;
    const rows = [...panel.querySelectorAll('button')].slice(1, 5).map((b) => text(b));
    expect(rows).toEqual(['My workspace 33', 'Designer workspace 5', 'Testing 10', 'Developers 2']);
    (panel.querySelectorAll('button')[2] as HTMLElement).click();
    expect(logs.mock.calls.filter((c: unknown[]) => c[0] === 'clicked')).toHaveLength(1);
    buttonByText('Add Workspace', panel)!.click();
    await settle();
    expect(workspacePanelOpen.value).toBe(true);

    byLabel('Close sidebar')!.click();
    await settle();
    expect(workspacePanelOpen.value).toBe(false);
    expect(document.querySelector('section[aria-label="Workspace (4)"]')).toBeNull();
    expect(notificationsPanelOpen.value).toBe(false);
  });
});
