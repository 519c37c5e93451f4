// The sidebar's highlight follows the two pages it links to, however they were reached.
import { describe, expect, it } from 'vitest';
import { navLinkFor } from './navHighlight';

describe('navLinkFor', () => {
  it.each([
    ['the dashboard, from the calendar', '/private/dashboard', 'Calendar', 'Dashboard'],
    ['the calendar, from the dashboard', '/private/calendar', 'Dashboard', 'Calendar'],
    ['the calendar with a trailing slash', '/private/calendar/', 'Dashboard', 'Calendar'],
    ['a note keeps the calendar', '/private/note', 'Calendar', 'Calendar'],
    ['a note keeps the dashboard', '/private/note', 'Dashboard', 'Dashboard'],
    ['a page below the calendar is not the calendar', '/private/calendar/x', 'Dashboard', 'Dashboard'],
    ['an inherited name is no page', 'toString', 'Dashboard', 'Dashboard'],
  ] as const)('%s', (_, path, current, expected) => {
    expect(navLinkFor(path, current)).toBe(expected);
  });
});
