import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}) }));
vi.mock('svelte-sonner', () => ({ toast: { error: vi.fn(), success: vi.fn() } }));
vi.mock('$lib/note/data/notesDb.svelte', () => ({ insertNote: vi.fn(async () => 1) }));

import { insertNote } from '$lib/note/data/notesDb.svelte';
import { installFakeBridge, type FakeBridge } from '$lib/desktop/fake';
import { mapCalendarEvent } from './calendar';
import type { CalendarEvent, ProviderEvent } from './calendarEvent';
import { armedReminders, clearReminderTimers, handleNotificationClick, reminderPayload, scheduleReminders } from './reminders';
import { captureConsole, type ConsoleLog } from './testing/console';

const NOW = new Date(2025, 2, 5, 8, 0, 0); // local time
const MIN = 60_000;

function event(id: string, start: ProviderEvent['start'], extra: Partial<ProviderEvent> = {}): CalendarEvent {
  return mapCalendarEvent({ id, summary: `Meeting ${id}`, start, end: start, hangoutLink: `https://meet.google.com/${id}`, ...extra })!;
}
const at = (ms: number) => ({ dateTime: new Date(NOW.getTime() + ms).toISOString() });

let bridge: FakeBridge;
let log: ConsoleLog;
let shown: { title: string; body?: string }[];
let permission: { granted: boolean; answer: string };
let opened: string[];

function install(platform = 'linux', extra: Record<string, (a: unknown) => unknown> = {}) {
  bridge = installFakeBridge({
    'plugin:notification|is_permission_granted': () => permission.granted,
    'plugin:notification|request_permission': () => permission.answer,
    'plugin:notification|notify': (a) => {
      shown.push((a as { options: { title: string; body?: string } }).options);
      return null;
    },
    'plugin:opener|open_url': (a) => {
      opened.push((a as { url: string }).url);
      return null;
    },
    ...extra,
  });
  bridge.api.platform = platform;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] });
  vi.setSystemTime(NOW);
  shown = [];
  opened = [];
  permission = { granted: true, answer: 'granted' };
  log = captureConsole();
  vi.mocked(insertNote).mockClear();
  install();
});

afterEach(() => {
  clearReminderTimers();
  bridge.uninstall();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('arming reminders', () => {
  it('arms each meeting whose fire time is still ahead, up to a day away', () => {
    const midnight = new Date(2025, 2, 6, 0, 0, 30).toISOString();
    scheduleReminders([
      event('soon', at(30 * MIN)),
      event('same-start', at(30 * MIN)),
      event('exactly-a-minute', at(MIN)),
      event('within-the-minute', at(30_000)),
      event('started', at(-10 * MIN)),
      event('all-day', { date: '2025-03-05' }),
      // Its date alone reads as 00:00 UTC, which lies within the coming day.
      event('all-day-tomorrow', { date: '2025-03-06' }),
      event('after-midnight', { dateTime: midnight }),
      event('in-three-days', at(3 * 24 * 60 * MIN)),
    ]);
    expect(armedReminders()).toEqual(['soon', 'same-start', 'after-midnight']);
  });

  it('fires one minute before the start, once, however often the list comes again', async () => {
    const list = [event('a', at(30 * MIN))];
    scheduleReminders(list);
    await vi.advanceTimersByTimeAsync(29 * MIN - 1);
    expect(shown).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(shown).toEqual([{ title: 'Meeting is live in 1 min!', body: 'Title: Meeting a' }]);
    expect(log.has('log', 'notificastion event sent')).toBe(true);
    for (let i = 0; i < 3; i++) {
      scheduleReminders(list);
      await vi.advanceTimersByTimeAsync(5 * MIN);
    }
    expect(shown).toHaveLength(1);
    expect(armedReminders()).toEqual([]);
  });

  it('cancels every pending reminder on clearing, and a new list replaces the old one', async () => {
    scheduleReminders([event('a', at(10 * MIN)), event('b', at(20 * MIN))]);
    scheduleReminders([event('b', at(20 * MIN))]);
    expect(armedReminders()).toEqual(['b']);
    clearReminderTimers();
    await vi.advanceTimersByTimeAsync(60 * MIN);
    expect(shown).toEqual([]);
  });
});

describe('showing a reminder', () => {
  it.each([
    ['granted already', { granted: true, answer: 'denied' }, [{ title: 'Meeting is live in 1 min!', body: 'Title: Meeting Reminder' }]],
    ['granted on request', { granted: false, answer: 'granted' }, [{ title: 'Meeting is live in 1 min!', body: 'Title: Meeting Reminder' }]],
    ['refused', { granted: false, answer: 'denied' }, []],
  ])('as a desktop notification when permission is %s', async (_name, state, expected) => {
    permission = state;
    scheduleReminders([event('untitled', at(2 * MIN), { summary: '' })]);
    await vi.advanceTimersByTimeAsync(MIN);
    expect(shown).toEqual(expected);
    expect(log.lines.filter((l) => l.level === 'error')).toEqual([]);
  });

  it('asks the native reminder window elsewhere, and logs its refusal', async () => {
    bridge.uninstall();
    install('macos');
    const e = event('a', at(2 * MIN));
    expect(reminderPayload(e)).toBe(`{"title":"Meeting a","time":"${e.time}","eventId":"a"}`);
    expect(reminderPayload({ ...e, title: undefined })).toBe(`{"time":"${e.time}","eventId":"a"}`);
    scheduleReminders([e]);
    await vi.advanceTimersByTimeAsync(MIN);
    expect(bridge.calls.filter((c) => c.cmd === 'show_notification')).toEqual([
      { cmd: 'show_notification', args: { notificationType: 'meeting_reminder', payload: reminderPayload(e) } },
    ]);
    expect(log.has('error', 'Error sending notification: Command show_notification not found')).toBe(true);
  });
});

describe('a click on a fired reminder', () => {
  async function fire(e: CalendarEvent) {
    scheduleReminders([e]);
    await vi.advanceTimersByTimeAsync(2 * MIN);
  }

  it('opens the meeting link and creates the note, each time it is clicked', async () => {
    const e = event('a', at(3 * MIN));
    await fire(e);
    await handleNotificationClick('a');
    await handleNotificationClick('a');
    expect(opened).toEqual(['https://meet.google.com/a', 'https://meet.google.com/a']);
    expect(insertNote).toHaveBeenCalledTimes(2);
    expect(vi.mocked(insertNote).mock.calls[0][0]).toEqual(e);
  });

  it.each([
    ['clicked', { action: 'default' }, [{ eventId: 'a' }]],
    ['closed by the server', { closed: true }, []],
  ])('reaches the main window as "notification-click" once; the channel goes when %s', async (_name, first, expected) => {
    const clicks: unknown[] = [];
    await bridge.api.event.listen('notification-click', (ev) => clicks.push(ev.payload));
    const e = event('a', at(3 * MIN));
    await fire(e);
    const notify = bridge.calls.find((c) => c.cmd === 'plugin:notification|notify')!.args as { onClick?: string };
    expect(notify.onClick).toMatch(/^__CHANNEL__:\d+$/);
    expect(clicks).toEqual([]);
    const channel = Number(notify.onClick!.split(':')[1]);
    bridge.sendToChannel(channel, first);
    await vi.advanceTimersByTimeAsync(0);
    expect(clicks).toEqual(expected);
    // The native side has let go of it too: a late message reaches nothing.
    bridge.sendToChannel(channel, { action: 'default' });
    await vi.advanceTimersByTimeAsync(0);
    expect(clicks).toEqual(expected);
  });

  it('still creates the note of a meeting whose link is only in its description', async () => {
    await fire(event('b', at(3 * MIN), { hangoutLink: undefined, description: 'https://zoom.us/j/1' }));
    await handleNotificationClick('b');
    expect(opened).toEqual([]);
    expect(insertNote).toHaveBeenCalledTimes(1);
  });

  it.each([['an id that never fired', 'zzz'], ['the toast window placeholder', 0]])('ignores %s', async (_n, id) => {
    await fire(event('a', at(3 * MIN)));
    await handleNotificationClick(id);
    expect(log.has('warn', 'No event found for clicked notification.')).toBe(true);
    expect(insertNote).not.toHaveBeenCalled();
  });

  it('remembers fired reminders after the pending ones are cleared', async () => {
    await fire(event('a', at(3 * MIN)));
    scheduleReminders([event('later', at(30 * MIN))]);
    clearReminderTimers();
    expect(armedReminders()).toEqual([]);
    await handleNotificationClick('a');
    expect(insertNote).toHaveBeenCalledTimes(1);
  });
});
