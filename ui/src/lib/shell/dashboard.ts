// What the dashboard and its cards derive from the stores.
import { groupNotesByDate, type NoteGroup } from './dateHelpers';

interface NoteLike {
  slug: string;
  datetime: string;
  json_data?: string | null;
}

/** The note being recorded or processed, when it is in the list. */
export function findLiveNote<T extends NoteLike>(notes: T[], activeNoteSlug: string | null): T | undefined {
  if (activeNoteSlug === null) return undefined;
  return notes.find((n) => n.slug === activeNoteSlug);
}

/** Day groups without the live note; a group left empty is dropped. */
export function dashboardGroups<T extends NoteLike>(notes: T[], live: T | undefined): NoteGroup<T>[] {
  const groups = groupNotesByDate(notes);
  if (!live) return groups;
  return groups
    .map(([label, list]) => [label, list.filter((n) => n.slug !== live.slug)] as NoteGroup<T>)
    .filter(([, list]) => list.length > 0);
}

/** The greeting's name: the first word of the full name, or "User". */
export function firstName(user: { user_metadata?: { full_name?: unknown } } | null): string {
  const full = user?.user_metadata?.full_name;
  if (typeof full !== 'string') return 'User';
  return full.split(' ')[0] || 'User';
}

/**
 * The meeting's attendee list, when the note was made from a calendar meeting whose record
 * lists attendees (an empty list counts); null otherwise, also for unreadable JSON.
 */
export function noteAttendees(jsonData: string | null | undefined): unknown[] | null {
  if (!jsonData) return null;
  try {
    const attendees = JSON.parse(jsonData)?.eventData?.attendees;
    return Array.isArray(attendees) ? attendees : null;
  } catch {
    return null;
  }
}

export function membersLabel(attendees: unknown[] | null): string {
  return attendees ? `${attendees.length} Members` : '1 Member';
}

/** Runs at most one call at a time: presses while one is pending are ignored. */
export function oneAtATime<A extends unknown[]>(fn: (...args: A) => Promise<unknown>): (...args: A) => Promise<void> {
  let pending = false;
  return async (...args: A) => {
    if (pending) return;
    pending = true;
    try {
      await fn(...args);
    } finally {
      pending = false;
    }
  };
}
