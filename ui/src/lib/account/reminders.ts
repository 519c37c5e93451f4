// One reminder a minute before each coming meeting. Timers live in the page and are re-armed
// from every fresh meeting list; a fired reminder is kept so a click on it can open the
// meeting and create its note.
import { emit, invoke } from '$lib/desktop';
import { isPermissionGranted, requestPermission, sendNotification } from '$lib/desktop/notification';
import { openUrl } from '$lib/desktop/opener';
import { insertNote } from '$lib/note/data/notesDb.svelte';
import { isWindows } from '$lib/shell/platform';
import { eventInstant, type CalendarEvent } from './calendarEvent';

export const REMINDER_LEAD_MS = 60_000;
// Meetings further ahead are armed by a later scheduling (the list comes every 300 s); this
// also keeps every delay far below the timer's 24.8-day limit.
export const REMINDER_HORIZON_MS = 24 * 60 * 60 * 1000;
export const REMINDER_TITLE = 'Meeting is live in 1 min!';

const reminderTimers = new Map<string, ReturnType<typeof setTimeout>>();
const firedReminders = new Map<string, CalendarEvent>();

export function clearReminderTimers(): void {
  for (const handle of reminderTimers.values()) clearTimeout(handle);
  reminderTimers.clear();
}

/** The ids with a pending reminder (for the tests and the console). */
export function armedReminders(): string[] {
  return [...reminderTimers.keys()];
}

/** The payload text of the reminder window: compact, keys in this order, missing ones left out. */
export function reminderPayload(event: CalendarEvent): string {
  return JSON.stringify({ title: event.title, time: event.time, eventId: event.id });
}

/**
 * Replaces every pending reminder by those the list calls for: each meeting whose fire time
 * (its start less a minute) is still ahead, within the next day; all-day meetings get none. Meetings just after local
 * midnight are armed the evening before, which a date-of-today filter would miss.
 */
export function scheduleReminders(events: readonly CalendarEvent[]): void {
  clearReminderTimers();
  const now = Date.now();
  for (const event of events) {
    // An all-day meeting has no moment to remind of (its date alone would read as 00:00 UTC).
    if (!event.eventData?.start?.dateTime) continue;
    const start = eventInstant(event.eventData?.start);
    if (!start) continue;
    const fireAt = start.getTime() - REMINDER_LEAD_MS;
    if (fireAt <= now || fireAt - now > REMINDER_HORIZON_MS) continue;
    const handle: ReturnType<typeof setTimeout> = setTimeout(async () => {
      console.log('notificastion event sent', event.id);
      await sendMeetingReminder(event);
      if (reminderTimers.get(event.id) === handle) reminderTimers.delete(event.id);
      firedReminders.delete(event.id);
      firedReminders.set(event.id, event);
    }, fireAt - now);
    reminderTimers.set(event.id, handle);
  }
}

export async function sendMeetingReminder(event: CalendarEvent): Promise<void> {
  try {
    if (isWindows()) {
      let granted = await isPermissionGranted();
      if (!granted) granted = (await requestPermission()) === 'granted';
      if (!granted) return;
      const title = event.title ? event.title : 'Meeting Reminder';
      // Shown, not waited for; a failure to show is the notification service's own matter.
      // A click on it is handled as a click in the reminder window: the main window's
      // "notification-click" listener opens the meeting and creates its note.
      const onClick = () => void emit('notification-click', { eventId: event.id }).catch(() => {});
      sendNotification({ title: REMINDER_TITLE, body: `Title: ${title}` }, onClick).catch(() => {});
    } else {
      await invoke('show_notification', { notificationType: 'meeting_reminder', payload: reminderPayload(event) });
    }
  } catch (e) {
    console.error('Error sending notification:', e);
  }
}

/** A click on a fired reminder: opens the meeting's link when it has one, then creates its note. */
export async function handleNotificationClick(eventId: unknown): Promise<void> {
  const event = typeof eventId === 'string' ? firedReminders.get(eventId) : undefined;
  if (!event) {
    console.warn('No event found for clicked notification.');
    return;
  }
  const link = event.eventData?.hangoutLink;
  if (typeof link === 'string' && link !== '') await openUrl(link);
  void insertNote({ ...event });
}
