import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  UNKNOWN_DATE,
  formatLongDate,
  formatRelativeDay,
  formatTime12h,
  groupNotesByDate,
  parseNoteDatetime,
} from './dateHelpers';

// The clock is fixed in local time; every expectation below is local as well.
function at(now: string) {
  vi.setSystemTime(parseNoteDatetime(now)!);
}

const note = (datetime: unknown, slug = String(datetime)) => ({ datetime, slug });
const labels = (groups: [string, { slug: string }[]][]) => groups.map(([l, ns]) => [l, ns.map((n) => n.slug)]);

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('reading a note datetime', () => {
  it.each([
    ['2025-03-09 14:05:00', [2025, 2, 9, 14, 5, 0]],
    ['2024-12-31 23:59:59', [2024, 11, 31, 23, 59, 59]],
    ['2024-02-29 00:00:00', [2024, 1, 29, 0, 0, 0]],
  ])('%s is local time', (text, parts) => {
    const d = parseNoteDatetime(text)!;
    expect([d.getFullYear(), d.getMonth(), d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds()]).toEqual(parts);
  });

  it.each([[''], ['2025-02-30 10:00:00'], ['2025-13-01 10:00:00'], ['2025-01-01 24:00:00'], ['yesterday'], [null], [42]])(
    '%j is unreadable',
    (text) => {
      expect(parseNoteDatetime(text)).toBeNull();
      expect(formatTime12h(text as string)).toBe('');
      expect(formatRelativeDay(text as string)).toBe('');
    },
  );
});

describe('formatting', () => {
  it.each([
    ['2025-03-09 00:05:00', '12:05 AM'],
    ['2025-03-09 12:00:00', '12:00 PM'],
    ['2025-03-09 13:07:00', '1:07 PM'],
    ['2025-03-09 09:05:30', '9:05 AM'],
  ])('time of %s is %s', (dt, text) => {
    expect(formatTime12h(dt)).toBe(text);
  });

  it('long date has the full month and no leading zero', () => {
    expect(formatLongDate('2025-03-09 10:00:00')).toBe('March 9, 2025');
  });

  it.each([
    ['2025-06-15 10:00:00', '2025-06-15 00:00:00', 'Today'],
    ['2025-06-15 10:00:00', '2025-06-14 21:15:00', 'Yesterday'],
    ['2025-06-15 10:00:00', '2025-06-13 23:59:59', '13 Jun'],
    ['2025-06-15 10:00:00', '2022-01-05 08:00:00', '5 Jan'],
    ['2025-03-01 08:00:00', '2025-02-28 22:00:00', 'Yesterday'],
    ['2025-01-01 08:00:00', '2024-12-31 22:00:00', 'Yesterday'],
    ['2025-06-15 10:00:00', '2025-06-16 10:00:00', '16 Jun'],
  ])('at %s, %s is %s', (now, dt, text) => {
    at(now);
    expect(formatRelativeDay(dt)).toBe(text);
  });
});

describe('groupNotesByDate', () => {
  it.each([
    {
      name: 'day edges',
      now: '2025-06-15 12:00:00',
      notes: ['2025-06-13 00:00:00', '2025-06-15 00:00:00', '2025-06-14 23:59:59', '2025-06-15 23:59:59'],
      groups: [
        ['Today', ['2025-06-15 23:59:59', '2025-06-15 00:00:00']],
        ['Yesterday', ['2025-06-14 23:59:59']],
        ['June 13, 2025', ['2025-06-13 00:00:00']],
      ],
    },
    {
      name: 'first of the month',
      now: '2025-03-01 09:00:00',
      notes: ['2025-02-28 18:00:00'],
      groups: [['Yesterday', ['2025-02-28 18:00:00']]],
    },
    {
      name: 'new year',
      now: '2025-01-01 00:30:00',
      notes: ['2024-12-31 23:00:00', '2024-12-30 23:00:00'],
      groups: [
        ['Yesterday', ['2024-12-31 23:00:00']],
        ['December 30, 2024', ['2024-12-30 23:00:00']],
      ],
    },
    {
      name: 'any input order, latest day and note first',
      now: '2025-06-15 12:00:00',
      notes: ['2024-03-09 10:00:00', '2025-06-12 08:00:00', '2025-06-15 09:00:00', '2025-06-12 17:00:00', '2024-03-09 11:00:00'],
      groups: [
        ['Today', ['2025-06-15 09:00:00']],
        ['June 12, 2025', ['2025-06-12 17:00:00', '2025-06-12 08:00:00']],
        ['March 9, 2024', ['2024-03-09 11:00:00', '2024-03-09 10:00:00']],
      ],
    },
    {
      name: 'a future note leads the dated days',
      now: '2025-06-15 12:00:00',
      notes: ['2025-06-10 10:00:00', '2025-06-16 10:00:00', '2025-06-14 10:00:00'],
      groups: [
        ['Yesterday', ['2025-06-14 10:00:00']],
        ['June 16, 2025', ['2025-06-16 10:00:00']],
        ['June 10, 2025', ['2025-06-10 10:00:00']],
      ],
    },
    {
      name: 'unreadable rows go last, in their order',
      now: '2025-06-15 12:00:00',
      notes: ['garbage', '2025-06-15 08:00:00', null, '2025-02-30 10:00:00'],
      groups: [
        ['Today', ['2025-06-15 08:00:00']],
        [UNKNOWN_DATE, ['garbage', 'null', '2025-02-30 10:00:00']],
      ],
    },
  ])('$name', ({ now, notes, groups }) => {
    at(now);
    expect(labels(groupNotesByDate(notes.map((n) => note(n))))).toEqual(groups);
  });

  it('keeps the given order of equal times and the records themselves', () => {
    at('2025-06-15 12:00:00');
    const a = note('2025-06-15 09:00:00', 'a');
    const b = note('2025-06-15 09:00:00', 'b');
    const input = [a, b];
    const [[, today]] = groupNotesByDate(input);
    expect(today[0]).toBe(a);
    expect(today[1]).toBe(b);
    expect(input).toEqual([a, b]);
  });

  it('answers an empty list silently and a non-list with the console error', () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(groupNotesByDate([])).toEqual([]);
    expect(error).not.toHaveBeenCalled();
    for (const bad of [undefined, { datetime: '2025-06-15 09:00:00' }]) {
      expect(groupNotesByDate(bad as never)).toEqual([]);
      expect(error).toHaveBeenLastCalledWith('Invalid data format:', bad);
    }
  });
});
