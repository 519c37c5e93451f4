// What the page that follows a gone one says of the meeting whose recording stopped with it,
// never over another meeting under way, and what ends that message: its close, Escape, its
// note opened, another meeting started.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
const { goto } = vi.hoisted(() => ({ goto: vi.fn(async () => {}) }));
vi.mock('$app/navigation', () => ({ goto }));

import { installFakeBridge, type FakeBridge } from '$lib/desktop/fake';
import { recordingStore } from '$lib/note/data/recording.svelte';
import { resetConnection } from '$lib/note/data/notesDb.svelte';
import StoppedRecordingMessage from './components/StoppedRecordingMessage.svelte';
import { meetingStarted, noteOpened, stoppedRecording } from './stoppedMessage.svelte';
import { OPEN_NOTE, STOPPED_RECORDING_BODY, tellOfStoppedRecording } from './stoppedRecording';

const slug = 'a'.repeat(64);
const other = 'b'.repeat(64);
let bridge: FakeBridge | null = null;
afterEach(() => {
  bridge?.uninstall();
  resetConnection();
  stoppedRecording.message = null;
  recordingStore.isRunning = false;
  history.replaceState(null, '', '/');
  vi.clearAllMocks();
});

function desktop(stopped: string | null | Promise<string | null>, rows: { title: string }[]) {
  bridge = installFakeBridge({
    take_stopped_recording: () => stopped,
    'plugin:sql|load': () => 'sqlite:notes.db',
    'plugin:sql|select': () => rows,
    'plugin:notification|notify': () => null,
    'plugin:window|get_all_windows': () => ['main'],
    'plugin:window|show': () => null,
    'plugin:window|unminimize': () => null,
    'plugin:window|set_focus': () => null,
  });
  return bridge;
}

/** The message as the page shows it; null when it is not there. */
function shown(): { title: string; body: string; buttons: string[] } | null {
  const box = document.querySelector('[data-testid="stopped-recording"]');
  if (!box) return null;
  const [title, body] = [...box.querySelectorAll('p')].map((p) => p.textContent?.trim() ?? '');
  const buttons = [...box.querySelectorAll('button')].map((b) => b.getAttribute('aria-label') ?? b.textContent?.trim() ?? '');
  return { title, body, buttons };
}

function mountMessage() {
  const target = document.createElement('div');
  document.body.append(target);
  const c = mount(StoppedRecordingMessage, { target });
  flushSync();
  return () => {
    unmount(c);
    target.remove();
  };
}

describe('a recording stopped with the page before', () => {
  it.each([
    ['a visible window: the page says it', 'Weekly sync', false, 'The recording of "Weekly sync" stopped', false],
    ['a hidden window: the desktop says it too', 'Weekly sync', true, 'The recording of "Weekly sync" stopped', true],
    ['a note without a title', '', false, 'The recording of "your meeting" stopped', false],
  ])('%s', async (_, title, hidden, said, notified) => {
    const b = desktop(slug, [{ title }]);
    const end = mountMessage();
    await tellOfStoppedRecording(() => hidden);
    flushSync();
    expect(shown()).toEqual({ title: said, body: STOPPED_RECORDING_BODY, buttons: [OPEN_NOTE, 'Close'] });
    const notes = b.calls.filter((c) => c.cmd === 'plugin:notification|notify').map((c) => (c.args as { options: unknown }).options);
    expect(notes).toEqual(notified ? [{ title: said, body: STOPPED_RECORDING_BODY }] : []);
    if (notified) {
      // A click on the notification brings the window back and opens the note; the page's message goes.
      const channel = Number(String((b.calls.find((c) => c.cmd === 'plugin:notification|notify')!.args as { onClick: string }).onClick).split(':')[1]);
      b.sendToChannel(channel, { action: 'default' });
      await vi.waitFor(() => expect(goto).toHaveBeenCalledWith(`/private/note?slug=${slug}`));
      expect(b.calls.map((c) => c.cmd)).toContain('plugin:window|show');
    } else {
      [...document.querySelectorAll('button')].find((e) => e.textContent?.trim() === OPEN_NOTE)!.click();
      expect(goto).toHaveBeenCalledWith(`/private/note?slug=${slug}`);
    }
    flushSync();
    expect(shown()).toBeNull();
    end();
  });

  it('says nothing when no recording stopped', async () => {
    const b = desktop(null, []);
    await tellOfStoppedRecording(() => true);
    expect(stoppedRecording.message).toBeNull();
    expect(b.calls.map((c) => c.cmd)).toEqual(['take_stopped_recording']);
  });

  // The take waits for the stop; a meeting started meanwhile (the note page takes the store
  // before anything else) is recorded and processed before the person is told of this one.
  it.each([
    ['is told once that meeting has ended', false, false],
    ['is told on the desktop too once it has ended, the window hidden', true, false],
    ['is not told when its note was opened meanwhile', false, true],
  ])('a meeting started while the stop was awaited: the stopped one %s', async (_, hidden, opened) => {
    let answer!: (slug: string) => void;
    const b = desktop(new Promise<string>((r) => (answer = r)), [{ title: 'Weekly sync' }]);
    const end = mountMessage();
    const telling = tellOfStoppedRecording(() => hidden);
    meetingStarted();
    recordingStore.isRunning = true;
    answer(slug);
    const notified = () => b.calls.filter((c) => c.cmd === 'plugin:notification|notify').length;
    for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
    flushSync();
    expect(shown()).toBeNull();
    expect(notified()).toBe(0);
    if (opened) noteOpened(slug);
    else noteOpened(other);
    recordingStore.isRunning = false;
    await telling;
    flushSync();
    expect(shown()?.title ?? null).toBe(opened ? null : 'The recording of "Weekly sync" stopped');
    expect(notified()).toBe(hidden && !opened ? 1 : 0);
    end();
  });

  it('says nothing on a page that came back on that note', async () => {
    desktop(slug, [{ title: 'Weekly sync' }]);
    history.replaceState(null, '', `/private/note?slug=${slug}`);
    await tellOfStoppedRecording(() => false);
    expect(stoppedRecording.message).toBeNull();
  });
});

describe('the message ends', () => {
  const escape = (prevented: boolean) => {
    const e = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    if (prevented) e.preventDefault();
    window.dispatchEvent(e);
  };
  it.each([
    ['its Close button', () => (document.querySelector('button[aria-label="Close"]') as HTMLButtonElement).click(), false],
    ['Escape', () => escape(false), false],
    ['its note opened (card, tray, notification, link)', () => noteOpened(slug), false],
    ['a new meeting started', () => meetingStarted(), false],
    ['not by another note opened', () => noteOpened(other), true],
    ['not by an Escape a dialog has taken', () => escape(true), true],
  ])('%s', (_, act, stays) => {
    stoppedRecording.message = { slug, title: 'The recording of "Weekly sync" stopped' };
    const end = mountMessage();
    expect(shown()).not.toBeNull();
    act();
    flushSync();
    expect(shown() !== null).toBe(stays);
    expect(stoppedRecording.message !== null).toBe(stays);
    expect(goto).not.toHaveBeenCalled();
    end();
  });
});
