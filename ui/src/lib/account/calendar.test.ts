import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}) }));
vi.mock('svelte-sonner', () => ({ toast: { error: vi.fn(), success: vi.fn() } }));
vi.mock('$lib/note/data/notesDb.svelte', () => ({ insertNote: vi.fn(async () => 1) }));

import {
  fetchCalendarEvents,
  hasMeetingLink,
  mapCalendarEvent,
  meetingLinkPattern,
  startCalendarPolling,
  stopCalendarPolling,
  toCalendarEvents,
} from './calendar';
import type { ProviderEvent } from './calendarEvent';
import { armedReminders, clearReminderTimers } from './reminders';
import { userStore } from './session.svelte';
import { installAccountEnv, uninstallAccountEnv, type AccountEnv } from './testing/accountEnv';
import { captureConsole, type ConsoleLog } from './testing/console';
import { deferred, json, type FakeWeb } from './testing/fakeWeb';
import { findLeaks } from './testing/leaks';
import { TEST_SETTINGS } from './testing/settings';
import { inZone } from './testing/zone';
import { storeProviderTokens } from './tokens';

const EVENTS = 'GET /calendar/v3/calendars/primary/events';
const HOSTS = TEST_SETTINGS.meeting_link_hosts;

const halfHourAfter = (start: string) => {
  const at = new Date(start).getTime();
  return Number.isNaN(at) ? start : new Date(at + 30 * 60_000).toISOString();
};

const meeting = (id: string, start: string, extra: Partial<ProviderEvent> = {}): ProviderEvent => ({
  id,
  summary: `Meeting ${id}`,
  start: { dateTime: start },
  end: { dateTime: halfHourAfter(start) },
  hangoutLink: `https://meet.google.com/${id}`,
  ...extra,
});

describe('meeting-link filter', () => {
  const pattern = meetingLinkPattern(HOSTS);
  it.each([
    ['a full Meet address in the description', { description: 'Join https://meet.google.com/abc-defg-hij' }, true],
    ['a host in capitals', { location: 'ZOOM.US/j/123' }, true],
    ['a company subdomain of the service', { description: 'https://acme.webex.com/meet/ann' }, true],
    ['a host in running text', { description: 'we use gotomeeting.com today' }, true],
    ['a Meet conference alone', { hangoutLink: 'https://meet.google.com/x', description: '' }, true],
    ['a dot that must be a dot', { description: 'zoomXus and teamsXmicrosoftXcom' }, false],
    ['a link only in other fields', { conferenceData: { uri: 'https://zoom.us/j/1' } }, false],
    ['no text at all', {}, false],
  ])('%s', (_name, event, expected) => expect(hasMeetingLink(event as ProviderEvent, pattern)).toBe(expected));

  it('lets nothing through without configured hosts', () => {
    expect(meetingLinkPattern([])).toBeNull();
    expect(hasMeetingLink({ hangoutLink: 'https://meet.google.com/x' }, null)).toBe(false);
  });
});

describe('mapping a provider event', () => {
  it.each([
    ['Asia/Kolkata', { dateTime: '2025-03-05T09:00:00+05:30' }, '9:00 AM', '2025-03-05'],
    ['Asia/Kolkata', { dateTime: '2025-03-05T04:00:00+05:30' }, '4:00 AM', '2025-03-05'],
    ['America/Bogota', { dateTime: '2025-03-05T20:00:00-05:00' }, '8:00 PM', '2025-03-05'],
    ['America/Bogota', { dateTime: '2025-03-05T00:05:00-05:00' }, '12:05 AM', '2025-03-05'],
    ['America/Bogota', { date: '2025-03-05' }, '7:00 PM', '2025-03-05'],
    ['Asia/Kolkata', { date: '2025-03-05' }, '5:30 AM', '2025-03-05'],
  ])('in %s, start %j reads %s on %s (the local day)', (zone, start: { dateTime?: string; date?: string }, time, date) => {
    inZone(zone, () => {
      const end = start.dateTime ? { dateTime: start.dateTime } : { date: '2025-03-06' };
      const mapped = mapCalendarEvent({ id: 'e1', summary: 'Standup', start, end, hangoutLink: 'x' })!;
      expect([mapped.time, mapped.date]).toEqual([time, date]);
    });
  });

  it('keeps the key order, leaves a missing title out and carries the event whole', () => {
    inZone('UTC', () => {
      const event = { id: 'e2', start: { dateTime: '2025-03-05T00:00:00Z' }, end: { dateTime: '2025-03-05T12:30:00Z' }, attendees: [1, 2] };
      const mapped = mapCalendarEvent(event)!;
      expect(JSON.stringify(mapped)).toBe(
        `{"id":"e2","time":"12:00 AM","endTime":"12:30 PM","date":"2025-03-05","eventData":${JSON.stringify(event)}}`,
      );
    });
  });

  it('skips an event whose start cannot be read and keeps the others', () => {
    const log = captureConsole();
    const list = toCalendarEvents(
      [meeting('a', '2025-03-05T09:00:00Z'), meeting('b', 'soon'), meeting('c', '2025-03-05T10:00:00Z'), { id: 'd', start: {} }],
      HOSTS,
    );
    expect(list.map((e) => e.id)).toEqual(['a', 'c']);
    expect(log.has('warn', 'Skipping a calendar event')).toBe(true);
    vi.restoreAllMocks();
  });
});

describe('fetching the month', () => {
  let env: AccountEnv;
    let web: FakeWeb;
  let log: ConsoleLog;
  const NOW = new Date('2025-03-05T08:00:00Z');

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    vi.setSystemTime(NOW);
    env = installAccountEnv();
    ({ web, log } = env);
    userStore.calendarEvents = [];
    storeProviderTokens({ refreshToken: 'refresh-1', accessToken: 'access-1', expiresIn: 3600 });
  });

  afterEach(() => {
    stopCalendarPolling();
    clearReminderTimers();
    uninstallAccountEnv(env, ['refresh-1', 'access-1', 'access-2']);
    vi.useRealTimers();
  });

  it('reads every page with the month window and the bearer token, keeps meetings with links, arms reminders', async () => {
    web.routes.set(EVENTS, (req) =>
      req.url.searchParams.get('pageToken') === 'p2'
        ? json({ items: [meeting('c', '2025-03-05T11:00:00Z')] })
        : json({
            items: [meeting('a', '2025-03-05T09:00:00Z'), meeting('b', '2025-03-05T10:00:00Z', { hangoutLink: undefined })],
            nextPageToken: 'p2',
          }),
    );
    await inZone('UTC', () => fetchCalendarEvents(userStore));

    const [first, second] = web.to(EVENTS);
    expect(first.url.search).toBe(
      '?timeMin=2025-03-01T00%3A00%3A00.000Z&timeMax=2025-04-01T00%3A00%3A00.000Z&singleEvents=true&orderBy=startTime',
    );
    expect(second.url.searchParams.get('pageToken')).toBe('p2');
    expect(web.requests.map((r) => r.headers.get('authorization'))).toEqual(['Bearer access-1', 'Bearer access-1']);
    expect(userStore.calendarEvents.map((e) => e.id)).toEqual(['a', 'c']);
    expect(armedReminders()).toEqual(['a', 'c']);
  });

  /** A token service that renews and a calendar that answers 401 to the old token: one renewal, then the list. */
  async function expectOneRenewalOn401(): Promise<void> {
    web.routes.set('POST /token', () => json({ access_token: 'access-2', expires_in: 3600, scope: 'calendar.readonly' }));
    web.routes.set(EVENTS, (req) =>
      req.headers.get('authorization') === 'Bearer access-2' ? json({ items: [meeting('a', '2025-03-05T09:00:00Z')] }) : json({}, 401),
    );
    await fetchCalendarEvents(userStore);
    expect(web.requests.map((r) => `${r.method} ${r.url.pathname}`)).toEqual([EVENTS, 'POST /token', EVENTS]);
    expect(userStore.calendarEvents.map((e) => e.id)).toEqual(['a']);
  }

  it('renews the token once on a 401 and lists again with the new token', async () => {
    localStorage.setItem('ACCESS_TOKEN_EXPIRE', String(NOW.getTime() - 1));
    await expectOneRenewalOn401();
  });

  it('forces the renewal on a 401 while the stored expiry still lies ahead (a revoked token)', async () => {
    expect(Number(localStorage.getItem('ACCESS_TOKEN_EXPIRE'))).toBeGreaterThan(NOW.getTime());
    await expectOneRenewalOn401();
    expect(log.has('log', 'Access token is still valid.')).toBe(false);
  });

  it('keeps no meeting when the native side hands over no hosts (it always fills in its defaults)', async () => {
    const { meeting_link_hosts: _unset, ...rest } = TEST_SETTINGS;
    env.bridge.api.settings = rest;
    web.routes.set(EVENTS, () => json({ items: [meeting('m0', '2025-03-05T09:00:00Z', { hangoutLink: undefined, description: 'https://meet.google.com/x' })] }));
    await fetchCalendarEvents(userStore);
    expect(userStore.calendarEvents).toEqual([]);
  });

  it('gives up after one renewal per fetch, logs the status, and tries again on the next fetch', async () => {
    userStore.calendarEvents = toCalendarEvents([meeting('old', '2025-03-05T09:00:00Z')], HOSTS);
    web.routes.set(EVENTS, () => json({ error: { code: 401 } }, 401));
    for (let i = 0; i < 7; i++) await fetchCalendarEvents(userStore);
    expect(web.to(EVENTS)).toHaveLength(14);
    expect(log.lines.filter((l) => l.level === 'error' && l.text === 'Error fetching calendars: status 401')).toHaveLength(7);
    expect(userStore.calendarEvents.map((e) => e.id)).toEqual(['old']);
  });

  it.each([
    ['a refused request', () => json({ error: 'forbidden' }, 403), 'error', 'Error fetching calendars: status 403'],
    ['a server error', () => new Response('oops', { status: 500 }), 'error', 'Error fetching calendars: status 500'],
    ['a body that is not JSON', () => new Response('<html>', { status: 200 }), 'error', 'Error fetching calendars:'],
    ['an answer without items', () => json({ kind: 'calendar#events' }), 'log', 'No calendar events found'],
  ])('keeps the list and the reminders on %s', async (_name, answer, level, line) => {
    web.routes.set(EVENTS, () => json({ items: [meeting('a', '2025-03-05T09:00:00Z')] }));
    await fetchCalendarEvents(userStore);
    web.routes.set(EVENTS, answer);
    await fetchCalendarEvents(userStore);
    expect(log.has(level, line)).toBe(true);
    expect(userStore.calendarEvents.map((e) => e.id)).toEqual(['a']);
    expect(armedReminders()).toEqual(['a']);
  });

  it.each([
    ['that starts with the bearer token', (token: string) => `${token} is not a valid credential`],
    ['that quotes the authorization', (token: string) => `<html>Authorization: Bearer ${token}</html>`],
    ['that is cut off inside JSON', (token: string) => `{"error":{"message":"bad token ${token}"`],
  ])('says only that an answer %s was not JSON', async (_name, body) => {
    const TOKEN = 'ya29.a0Xq-8bRt-T0kZm3Wv';
    localStorage.setItem('ACCESS_KEY', TOKEN);
    web.routes.set(EVENTS, (req) => new Response(body(req.headers.get('authorization')!.slice('Bearer '.length)), { status: 200 }));
    await fetchCalendarEvents(userStore);
    expect(log.lines.filter((l) => l.level === 'error').map((l) => l.text)).toEqual(['Error fetching calendars: the answer is not JSON']);
    expect(findLeaks(log.lines.map((l) => l.text).join('\n'), [TOKEN])).toEqual([]);
  });

  it('logs the failure when the web storage throws, and rejects nothing', async () => {
    web.routes.set(EVENTS, () => json({ items: [meeting('a', '2025-03-05T09:00:00Z')] }));
    const refused = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('The operation is insecure.', 'SecurityError');
    });
    try {
      await expect(fetchCalendarEvents(userStore)).resolves.toBeUndefined();
    } finally {
      refused.mockRestore();
    }
    // One line; what it says of the failure is the engine's (jsdom's exception is no Error).
    expect(log.lines.filter((l) => l.level === 'error').map((l) => l.text)).toEqual([expect.stringMatching(/^Error fetching calendars: /)]);
    expect(web.to(EVENTS)).toHaveLength(0);
  });

  it('empties the list and cancels reminders on an empty answer', async () => {
    web.routes.set(EVENTS, () => json({ items: [meeting('a', '2025-03-05T09:00:00Z')] }));
    await fetchCalendarEvents(userStore);
    web.routes.set(EVENTS, () => json({ items: [] }));
    await fetchCalendarEvents(userStore);
    expect(userStore.calendarEvents).toEqual([]);
    expect(armedReminders()).toEqual([]);
  });

  it('drops an answer that arrives after polling was stopped', async () => {
    const late = deferred<Response>();
    web.routes.set(EVENTS, () => late.promise);
    const pending = fetchCalendarEvents(userStore);
    await vi.waitFor(() => expect(web.requests).toHaveLength(1));
    stopCalendarPolling();
    late.resolve(json({ items: [meeting('a', '2025-03-05T09:00:00Z')] }));
    await pending;
    expect(userStore.calendarEvents).toEqual([]);
    expect(armedReminders()).toEqual([]);
  });

  it('polls at once and every 300 s, with one interval however often it is started', async () => {
    web.routes.set(EVENTS, () => json({ items: [] }));
    startCalendarPolling(userStore);
    startCalendarPolling(userStore);
    await vi.advanceTimersByTimeAsync(0);
    expect(web.to(EVENTS)).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(300_000);
    expect(web.to(EVENTS)).toHaveLength(3);
    stopCalendarPolling();
    await vi.advanceTimersByTimeAsync(900_000);
    expect(web.to(EVENTS)).toHaveLength(3);
  });
});
