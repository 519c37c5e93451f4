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

/** What the cards know of the notes' processing: a covered note has a badge, "Not processed" when listed. */
export interface ProcessingScan {
  covered: Set<string>;
  unprocessed: Set<string>;
}

/**
 * Looks at the recordings for the notes listed. A look that fails still gives every note its
 * badge: "Not processed" for the notes the last look that worked found, "Completed" for the
 * rest (as before there were looks). Its failure is logged once, until a look works again.
 */
export function processingScanner(
  read: () => Promise<Set<string>>,
  log: (e: unknown) => void = (e) => console.error('Error reading recordings:', e),
): (covered: Set<string>) => Promise<ProcessingScan> {
  let known = new Set<string>();
  let knownFrom = 0;
  let looks = 0;
  let failing = false;
  return async (covered) => {
    const look = ++looks;
    try {
      const found = await read();
      // A slower, older look does not undo a newer one.
      if (look > knownFrom) [known, knownFrom] = [found, look];
      failing = false;
    } catch (e) {
      if (!failing) log(e);
      failing = true;
    }
    return { covered, unprocessed: known };
  };
}

/** The greeting's name: the first word of the full name, or "User". */
export function firstName(user: { user_metadata?: { full_name?: unknown } } | null): string {
  const full = user?.user_metadata?.full_name;
  if (typeof full !== 'string') return 'User';
  return full.split(' ')[0] || 'User';
}

export { noteAttendees } from '$lib/attendees';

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
