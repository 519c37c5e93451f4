// Texts under which notes are listed and labelled: always en-US, always local time.
const LOCALE = 'en-US';

export const UNKNOWN_DATE = 'Unknown date';

// Made on first use: a formatter's first making loads the engine's locale data, which a
// dashboard without notes never needs (the dashboard is the first page every start draws).
function formatter(options: Intl.DateTimeFormatOptions): () => Intl.DateTimeFormat {
  let made: Intl.DateTimeFormat | null = null;
  return () => (made ??= new Intl.DateTimeFormat(LOCALE, options));
}

const longDate = formatter({ month: 'long', day: 'numeric', year: 'numeric' });
const time12h = formatter({ hour: 'numeric', minute: '2-digit', hour12: true });
const shortMonth = formatter({ month: 'short' });

const DATETIME = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})$/;

/**
 * Reads a note's "YYYY-MM-DD HH:MM:SS" as local time. The form is parsed by hand: web views
 * differ on whether Date accepts it. Null for anything else, including impossible dates.
 */
export function parseNoteDatetime(value: unknown): Date | null {
  if (typeof value !== 'string') return null;
  const m = DATETIME.exec(value);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  const date = new Date(y, mo - 1, d, h, mi, s);
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
  if (h > 23 || mi > 59 || s > 59) return null;
  return date;
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

function yesterdayOf(now: Date): Date {
  const y = new Date(now);
  y.setDate(y.getDate() - 1);
  return y;
}

/** "March 9, 2025"; empty text for an unreadable date-time. */
export function formatLongDate(datetime: string): string {
  const d = parseNoteDatetime(datetime);
  return d ? longDate().format(d) : '';
}

/** "9:05 AM"; empty text for an unreadable date-time. */
export function formatTime12h(datetime: string): string {
  const d = parseNoteDatetime(datetime);
  return d ? time12h().format(d) : '';
}

/** "Today", "Yesterday" or "5 Jan"; empty text for an unreadable date-time. */
export function formatRelativeDay(datetime: string): string {
  const d = parseNoteDatetime(datetime);
  if (!d) return '';
  const now = new Date();
  if (sameDay(d, now)) return 'Today';
  if (sameDay(d, yesterdayOf(now))) return 'Yesterday';
  return `${d.getDate()} ${shortMonth().format(d)}`;
}

export type NoteGroup<T> = [label: string, notes: T[]];

/**
 * Splits notes into day groups: "Today", "Yesterday", then older (or future) days latest
 * first, each group latest first. A note whose datetime cannot be read goes under
 * "Unknown date", last, in the order given, so one bad row never hides the others.
 */
export function groupNotesByDate<T extends { datetime?: unknown }>(notes: T[]): NoteGroup<T>[] {
  if (!Array.isArray(notes)) {
    console.error('Invalid data format:', notes);
    return [];
  }
  const now = new Date();
  const yesterday = yesterdayOf(now);

  interface Group {
    label: string;
    rank: number; // 0 today, 1 yesterday, 2 other days, 3 unknown
    day: number; // start of the day, for ordering the other days
    notes: { note: T; at: number }[];
  }
  const groups = new Map<string, Group>();
  for (const note of notes) {
    const d = parseNoteDatetime(note?.datetime);
    let label: string;
    let rank: number;
    if (!d) {
      label = UNKNOWN_DATE;
      rank = 3;
    } else {
      label = longDate().format(d);
      rank = 2;
      if (sameDay(d, now)) {
        label = 'Today';
        rank = 0;
      } else if (sameDay(d, yesterday)) {
        label = 'Yesterday';
        rank = 1;
      }
    }
    let g = groups.get(label);
    if (!g) {
      const day = d ? new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() : 0;
      g = { label, rank, day, notes: [] };
      groups.set(label, g);
    }
    g.notes.push({ note, at: d ? d.getTime() : 0 });
  }

  const ordered = [...groups.values()].sort((a, b) => a.rank - b.rank || b.day - a.day);
  // Array.prototype.sort is stable: equal times keep their given order.
  return ordered.map((g) => [g.label, g.notes.sort((a, b) => b.at - a.at).map((n) => n.note)]);
}
