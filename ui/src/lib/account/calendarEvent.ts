// A calendar meeting as the provider sends it and as the UI keeps it: what the polling, the
// reminders and the calendar pages share.

/** One meeting as the UI keeps it; keys in this order (also in its JSON text). */
export interface CalendarEvent {
  id: string;
  title?: string;
  /** Local start, "h:mm AM". */
  time: string;
  endTime: string;
  /** Local date of the start, YYYY-MM-DD. */
  date: string;
  eventData: ProviderEvent;
}

export interface ProviderEvent {
  id?: string;
  summary?: string;
  description?: string;
  location?: string;
  hangoutLink?: string;
  start?: { dateTime?: string; date?: string };
  end?: { dateTime?: string; date?: string };
  [key: string]: unknown;
}

/** The instant of a provider start or end; a date alone is 00:00 UTC of that date. */
export function eventInstant(point: ProviderEvent['start']): Date | null {
  const text = point?.dateTime || (point?.date ? `${point.date}T00:00:00Z` : '');
  if (!text) return null;
  const at = new Date(text);
  return Number.isNaN(at.getTime()) ? null : at;
}
