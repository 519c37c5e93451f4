// What the page that follows a gone one says of the meeting whose recording stopped with it.
import { afterEach, describe, expect, it, vi } from 'vitest';
const { toastWarning, toastDismiss, goto } = vi.hoisted(() => ({
  toastWarning: vi.fn(() => 7),
  toastDismiss: vi.fn(),
  goto: vi.fn(async () => {}),
}));
vi.mock('svelte-sonner', () => ({ toast: { warning: toastWarning, dismiss: toastDismiss } }));
vi.mock('$app/navigation', () => ({ goto }));

import { installFakeBridge, type FakeBridge } from '$lib/desktop/fake';
import { resetConnection } from '$lib/note/data/notesDb.svelte';
import { OPEN_NOTE, STOPPED_RECORDING_BODY, tellOfStoppedRecording } from './stoppedRecording';

const slug = 'a'.repeat(64);
let bridge: FakeBridge | null = null;
afterEach(() => {
  bridge?.uninstall();
  resetConnection();
  vi.clearAllMocks();
});

function desktop(stopped: string | null, rows: { title: string }[]) {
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

describe('a recording stopped with the page before', () => {
  it.each([
    ['a visible window: the page says it', 'Weekly sync', false, 'The recording of "Weekly sync" stopped', false],
    ['a hidden window: the desktop says it too', 'Weekly sync', true, 'The recording of "Weekly sync" stopped', true],
    ['a note without a title', '', false, 'The recording of "your meeting" stopped', false],
  ])('%s', async (_, title, hidden, said, notified) => {
    const b = desktop(slug, [{ title }]);
    await tellOfStoppedRecording(() => hidden);
    expect(toastWarning).toHaveBeenCalledTimes(1);
    const [text, options] = toastWarning.mock.calls[0] as unknown as [string, { description: string; action: { label: string; onClick: () => void } }];
    expect([text, options.description, options.action.label]).toEqual([said, STOPPED_RECORDING_BODY, OPEN_NOTE]);
    options.action.onClick();
    expect(goto).toHaveBeenCalledWith(`/private/note?slug=${slug}`);
    const notes = b.calls.filter((c) => c.cmd === 'plugin:notification|notify').map((c) => (c.args as { options: unknown }).options);
    expect(notes).toEqual(notified ? [{ title: said, body: STOPPED_RECORDING_BODY }] : []);
    if (notified) {
      // A click on the notification brings the window back and opens the note; the page's message goes.
      goto.mockClear();
      const channel = Number(String((b.calls.find((c) => c.cmd === 'plugin:notification|notify')!.args as { onClick: string }).onClick).split(':')[1]);
      b.sendToChannel(channel, { action: 'default' });
      await vi.waitFor(() => expect(goto).toHaveBeenCalledWith(`/private/note?slug=${slug}`));
      expect(toastDismiss).toHaveBeenCalledWith(7);
      expect(b.calls.map((c) => c.cmd)).toContain('plugin:window|show');
    }
  });

  it('says nothing when no recording stopped', async () => {
    const b = desktop(null, []);
    await tellOfStoppedRecording(() => true);
    expect(toastWarning).not.toHaveBeenCalled();
    expect(b.calls.map((c) => c.cmd)).toEqual(['take_stopped_recording']);
  });
});
