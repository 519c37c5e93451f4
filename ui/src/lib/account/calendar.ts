// The month's calendar meetings that carry a video-meeting link: fetched from the provider
// when polling starts and every 300 s, stored in the account's `calendarEvents` and handed to
// the reminders. Failures go to the console only.
import { formatClock12, localDay, dayKey, monthWindow } from './calendarDates';
import { eventInstant, type CalendarEvent, type ProviderEvent } from './calendarEvent';
import { scheduleReminders } from './reminders';
import { accountSettings } from './settings';
import { errorSummary } from './redact';
import { basicAuth, refreshAccessToken, storedSecrets } from './tokens';

export const CALENDAR_POLL_MS = 300_000;

/** What the polling reads and writes of the signed-in account (the session's store). */
export interface CalendarAccount {
  getAccessToken(): string | null;
  calendarEvents: CalendarEvent[];
}

let pollTimer: ReturnType<typeof setInterval> | null = null;
// Bumped when polling stops (logout): answers to requests sent before then are dropped.
let generation = 0;

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** Case-insensitive, unanchored: a host anywhere in the text, with or without https://. */
export function meetingLinkPattern(hosts: readonly string[]): RegExp | null {
  const names = hosts.filter((h) => h !== '').map(escapeRegExp);
  if (names.length === 0) return null;
  return new RegExp(`(?:https:\\/\\/)?(?:${names.join('|')})`, 'i');
}

export function hasMeetingLink(event: ProviderEvent, pattern: RegExp | null): boolean {
  if (!pattern) return false;
  return [event.description, event.location, event.hangoutLink].some((t) => pattern.test(typeof t === 'string' ? t : ''));
}

/** The provider event as the UI keeps it, or null when its start or end cannot be read. */
export function mapCalendarEvent(event: ProviderEvent): CalendarEvent | null {
  const start = eventInstant(event.start);
  const end = eventInstant(event.end);
  if (!start || !end) return null;
  // An all-day meeting stays on its own calendar day.
  const date = event.start?.dateTime ? dayKey(localDay(start)) : (event.start?.date ?? '');
  const mapped: CalendarEvent = {
    id: String(event.id ?? ''),
    title: event.summary,
    time: formatClock12(start),
    endTime: formatClock12(end),
    date,
    eventData: event,
  };
  if (mapped.title === undefined) delete mapped.title;
  return mapped;
}

/** Meetings with a link, in the provider's order; unreadable events are skipped, not fatal. */
export function toCalendarEvents(items: readonly ProviderEvent[], hosts: readonly string[]): CalendarEvent[] {
  const pattern = meetingLinkPattern(hosts);
  const out: CalendarEvent[] = [];
  for (const item of items) {
    if (!item || typeof item !== 'object' || !hasMeetingLink(item, pattern)) continue;
    const mapped = mapCalendarEvent(item);
    if (mapped) out.push(mapped);
    else console.warn('Skipping a calendar event whose time cannot be read');
  }
  return out;
}

function eventsAddress(base: string, pageToken?: string): string {
  const { timeMin, timeMax } = monthWindow();
  const query = new URLSearchParams({ timeMin, timeMax, singleEvents: 'true', orderBy: 'startTime' });
  if (pageToken) query.set('pageToken', pageToken);
  return `${base}?${query.toString()}`;
}

/** Every page of the month's listing; null when the answer was refused or had no list. */
async function listMonth(account: CalendarAccount, base: string): Promise<ProviderEvent[] | null | 'unauthorized'> {
  const items: ProviderEvent[] = [];
  let pageToken: string | undefined;
  do {
    const response = await fetch(eventsAddress(base, pageToken), {
      headers: { Authorization: `Bearer ${account.getAccessToken() ?? ''}` },
    });
    if (response.status === 401) return 'unauthorized';
    if (!response.ok) {
      console.error('Error fetching calendars:', `status ${response.status}`);
      return null;
    }
    const body = await response.json();
    if (!body || !Array.isArray(body.items)) {
      console.log('No calendar events found');
      return null;
    }
    items.push(...body.items);
    pageToken = typeof body.nextPageToken === 'string' && body.nextPageToken !== '' ? body.nextPageToken : undefined;
  } while (pageToken);
  return items;
}

export async function fetchCalendarEvents(account: CalendarAccount): Promise<void> {
  const mine = generation;
  try {
    const { providerEventsUrl, meetingLinkHosts } = accountSettings();
    let items = await listMonth(account, providerEventsUrl);
    if (items === 'unauthorized') {
      // One renewal and one more try per fetch; a lasting refusal waits for the next poll.
      // Forced: the provider refused the token, whatever its stored expiry says.
      await refreshAccessToken({ force: true });
      if (mine !== generation) return;
      items = await listMonth(account, providerEventsUrl);
      if (items === 'unauthorized') {
        console.error('Error fetching calendars:', 'status 401');
        return;
      }
    }
    if (items === null || mine !== generation) return;
    const events = toCalendarEvents(items, meetingLinkHosts);
    account.calendarEvents = events;
    scheduleReminders(events);
  } catch (e) {
    // Never the error itself: a parse error quotes the answer, which may echo the token. The
    // secrets are read as the scrubbing reads them: a storage that throws (maybe the very
    // failure) holds none to hide, and the line is still written.
    console.error('Error fetching calendars:', errorSummary(e, storedSecrets(), basicAuth()));
  }
}

export function startCalendarPolling(account: CalendarAccount): void {
  void fetchCalendarEvents(account);
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = setInterval(() => void fetchCalendarEvents(account), CALENDAR_POLL_MS);
}

/** Ends polling; an answer still on its way is dropped. */
export function stopCalendarPolling(): void {
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = null;
  generation++;
}
