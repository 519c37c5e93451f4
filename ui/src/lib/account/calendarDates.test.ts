import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  buildMonthCells,
  eventBlockLayout,
  eventBlockStyle,
  eventsOn,
  formatClock12,
  formatHourLabel,
  HOUR_SLOTS,
  isEventInProgress,
  isSelectedDateToday,
  monthChipColor,
  dayEventColor,
  monthWindow,
  scrollTarget,
  to24Hour,
  toDayKey,
} from './calendarDates';
import { inZone } from './testing/zone';

afterEach(() => vi.useRealTimers());

const local = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min);

describe('month grid', () => {
  const summary = (y: number, m: number, d = 1) => {
    const cells = buildMonthCells({ year: y, month: m, day: d });
    const leading = cells.findIndex((c) => c.isCurrentMonth);
    const trailing = cells.filter((c, i) => !c.isCurrentMonth && i > leading);
    return {
      count: cells.length,
      leading: cells.slice(0, leading).map((c) => c.date),
      days: cells.filter((c) => c.isCurrentMonth).length,
      trailing: trailing.map((c) => c.date),
      today: cells.filter((c) => c.isToday).map((c) => c.date),
    };
  };

  it.each([
    ['March 2026 starts on a Sunday', 2026, 3, [23, 24, 25, 26, 27, 28], 31, [1, 2, 3, 4, 5]],
    ['February 2027 starts on a Monday with 28 days', 2027, 2, [], 28, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14]],
    ['January 2026 counts back from December 31', 2026, 1, [29, 30, 31], 31, [1, 2, 3, 4, 5, 6, 7, 8]],
    ['February 2024 has a leap day', 2024, 2, [29, 30, 31], 29, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
    ['a 31-day month from a Saturday ends with six', 2025, 3, [24, 25, 26, 27, 28], 31, [1, 2, 3, 4, 5, 6]],
  ])('%s', (_name, y, m, leading, days, trailing) => {
    const s = summary(y, m);
    expect(s).toEqual({ count: 42, leading, days, trailing, today: [1] });
  });

  it('marks only the day of the month itself as today, not a filler cell with the same number', () => {
    const cells = buildMonthCells({ year: 2026, month: 3, day: 2 });
    expect(cells.filter((c) => c.isToday)).toEqual([{ date: 2, isCurrentMonth: true, isToday: true }]);
    expect(cells.filter((c) => c.date === 2)).toHaveLength(2);
  });

  it('takes a day by its exact date text and colours chips by position', () => {
    const events = [
      { date: '2026-03-05', title: 'a' },
      { date: '2026-03-5', title: 'malformed' },
      { date: '2026-02-05', title: 'other month' },
      { date: '2026-03-05', title: 'b' },
    ];
    expect(eventsOn(events, '2026-03-05').map((e) => e.title)).toEqual(['a', 'b']);
    expect(eventsOn(undefined, '2026-03-05')).toEqual([]);
    expect([0, 1, 4].map(monthChipColor)).toEqual([
      'bg-purple-200 text-purple-700',
      'bg-blue-200 text-blue-700',
      'bg-purple-200 text-purple-700',
    ]);
    expect([0, 5].map(dayEventColor)).toEqual(['bg-blue-200 text-blue-700', 'bg-blue-200 text-blue-700']);
  });
});

describe('clock times', () => {
  it.each([
    ['12:05 AM', '00:05'],
    ['12:30 AM', '00:30'],
    ['9:00 AM', '09:00'],
    ['12:30 PM', '12:30'],
    ['1:07 PM', '13:07'],
    ['11:59 PM', '23:59'],
    ['14:30', '14:30'],
    ['  9:30 AM ', '09:30'],
  ])('%s is %s', (text, expected) => expect(to24Hour(text)).toBe(expected));

  it.each([
    [local(2025, 3, 5, 0, 0), '12:00 AM'],
    [local(2025, 3, 5, 0, 30), '12:30 AM'],
    [local(2025, 3, 5, 9, 5), '9:05 AM'],
    [local(2025, 3, 5, 12, 0), '12:00 PM'],
    [local(2025, 3, 5, 23, 59), '11:59 PM'],
  ])('%s reads %s with a plain blank', (at, text) => expect(formatClock12(at)).toBe(text));

  it('labels the 24 hour rows with a leading zero', () => {
    const labels = HOUR_SLOTS.map(formatHourLabel);
    expect(labels).toHaveLength(24);
    expect([labels[0], labels[1], labels[11], labels[12], labels[13], labels[23]]).toEqual([
      '12:00 AM',
      '01:00 AM',
      '11:00 AM',
      '12:00 PM',
      '01:00 PM',
      '11:00 PM',
    ]);
  });
});

describe('day view geometry', () => {
  it.each([
    ['9:00 AM', '9:30 AM', { top: 540, height: 26 }],
    ['12:00 AM', '12:45 AM', { top: 0, height: 41 }],
    ['12:15 PM', '1:00 PM', { top: 735, height: 41 }],
    ['12:05 PM', '12:09 PM', { top: 725, height: 0 }],
    ['10:00 AM', '10:02 AM', { top: 600, height: null }],
    ['11:00 PM', '12:30 AM', { top: 1380, height: null }],
    ['3:00 PM', '3:00 PM', { top: 900, height: null }],
  ])('%s to %s', (time, endTime, expected) => expect(eventBlockStyle({ time, endTime })).toEqual(expected));

  it.each([
    ['15 minutes: one line', '9:00 AM', '9:15 AM', false, { oneLine: true, titleLines: 1 }],
    ['50 minutes: still one line', '9:00 AM', '9:50 AM', false, { oneLine: true, titleLines: 1 }],
    ['an hour: the time line and one title line', '9:00 AM', '10:00 AM', false, { oneLine: false, titleLines: 1 }],
    ['90 minutes: two title lines', '9:00 AM', '10:30 AM', false, { oneLine: false, titleLines: 2 }],
    ['90 minutes in progress: one title line above the mark', '9:00 AM', '10:30 AM', true, { oneLine: false, titleLines: 1 }],
    ['two hours: four title lines', '9:00 AM', '11:00 AM', false, { oneLine: false, titleLines: 4 }],
    ['as tall as its content: two title lines', '11:00 PM', '12:30 AM', false, { oneLine: false, titleLines: 2 }],
  ])('lays a block out: %s', (_, time, endTime, inProgress, expected) => {
    expect(eventBlockLayout(eventBlockStyle({ time, endTime })!.height, inProgress)).toEqual(expected);
  });

  it('gives no place to a time it cannot read', () => {
    expect(eventBlockStyle({ time: '9:00\u202fAM', endTime: '10:00 AM' })).toBeNull();
  });

  it('marks a meeting of today in progress from its start minute up to, not including, its end minute', () => {
    const meeting = { time: '9:00 AM', endTime: '9:30 AM' };
    const cases: [Date, boolean][] = [
      [local(2025, 3, 5, 8, 59), false],
      [local(2025, 3, 5, 9, 0), true],
      [local(2025, 3, 5, 9, 29), true],
      [local(2025, 3, 5, 9, 30), false],
    ];
    for (const [now, expected] of cases) {
      expect(isEventInProgress(meeting, null, now)).toBe(expected);
      expect(isEventInProgress(meeting, { year: 2025, month: 3, day: 5 }, now)).toBe(expected);
      expect(isEventInProgress(meeting, { year: 2025, month: 3, day: 6 }, now)).toBe(false);
    }
    expect(isEventInProgress({ time: '11:00 PM', endTime: '12:30 AM' }, null, local(2025, 3, 5, 23, 30))).toBe(false);
  });

  it.each([
    ['today before 2:30 AM', true, [], local(2025, 3, 5, 1, 0), 0],
    ['today at 23:30', true, [{ time: '9:00 AM' }], local(2025, 3, 5, 23, 30), 1260],
    ['another day with meetings', false, [{ time: '9:00 AM' }, { time: '7:00 AM' }], local(2025, 3, 5, 12), 390],
    ['another day starting at 1:00 AM', false, [{ time: '1:00 AM' }], local(2025, 3, 5, 12), 0],
    ['another day without meetings', false, [], local(2025, 3, 5, 12), 330],
  ])('scrolls %s to %d', (_name, today, events, now, expected) => {
    expect(scrollTarget(today as boolean, events as { time: string }[], now as Date)).toBe(expected);
  });

  it('keys the day shown from the local date, never UTC', () => {
    inZone('Pacific/Kiritimati', () => {
      const lateEvening = new Date('2025-03-05T10:30:00Z'); // 00:30 on 6 March at UTC+14
      expect(toDayKey(null, lateEvening)).toBe('2025-03-06');
      expect(toDayKey({ year: 2025, month: 3, day: 5 }, lateEvening)).toBe('2025-03-05');
      expect(isSelectedDateToday({ year: 2025, month: 3, day: 6 }, lateEvening)).toBe(true);
    });
  });
});

describe('the month asked for', () => {
  it.each([
    ['Asia/Kolkata', '2025-03-15T12:00:00+05:30', '2025-02-28T18:30:00.000Z', '2025-03-31T18:30:00.000Z'],
    ['America/Bogota', '2025-12-31T23:00:00-05:00', '2025-12-01T05:00:00.000Z', '2026-01-01T05:00:00.000Z'],
    ['America/Bogota', '2026-01-01T00:10:00-05:00', '2026-01-01T05:00:00.000Z', '2026-02-01T05:00:00.000Z'],
  ])('in %s at %s', (zone, now, timeMin, timeMax) => {
    inZone(zone, () => expect(monthWindow(new Date(now))).toEqual({ timeMin, timeMax }));
  });
});
