// Calendar arithmetic of the calendar page: day keys, the month grid, meeting clock times and
// the day view's geometry. Everything is local time; nothing here touches the page.

/** A calendar day without time of day; `month` runs 1-12. */
export interface CalendarDay {
  year: number;
  month: number;
  day: number;
}

/** What the views read of a meeting. */
export interface TimedEvent {
  title?: string;
  time: string;
  endTime: string;
  date: string;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

/** YYYY-MM-DD of a local calendar day. */
export function dayKey({ year, month, day }: CalendarDay): string {
  return `${year}-${pad2(month)}-${pad2(day)}`;
}

export function localDay(at: Date): CalendarDay {
  return { year: at.getFullYear(), month: at.getMonth() + 1, day: at.getDate() };
}

/** The key of the day shown: the selected day as it stands, or today. */
export function toDayKey(selected: CalendarDay | null | undefined, now = new Date()): string {
  return dayKey(selected ?? localDay(now));
}

export function sameDay(a: CalendarDay, b: CalendarDay): boolean {
  return a.year === b.year && a.month === b.month && a.day === b.day;
}

export function isSelectedDateToday(selected: CalendarDay | null | undefined, now = new Date()): boolean {
  return !selected || sameDay(selected, localDay(now));
}

/** Meetings whose `date` is the key as text, in list order. */
export function eventsOn<T extends { date: string }>(events: readonly T[] | null | undefined, key: string): T[] {
  return (events ?? []).filter((e) => e.date === key);
}

export function titleOf(event: { title?: string | null }): string {
  return event.title ? event.title : 'Untitled Event';
}

// ---- the month grid ---------------------------------------------------------------------

export const MONTH_GRID_CELLS = 42;
export const MONTH_CELL_MAX_CHIPS = 2;
export const WEEKDAY_LABELS = ['MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT', 'SUN'] as const;

export interface MonthCell {
  date: number;
  isCurrentMonth: boolean;
  isToday: boolean;
}

function daysInMonth(year: number, month: number): number {
  return new Date(year, month, 0).getDate();
}

/** Six weeks, Monday first, around the month of `today`; only `today` itself is marked. */
export function buildMonthCells(today: CalendarDay): MonthCell[] {
  const { year, month, day } = today;
  const weekday = new Date(year, month - 1, 1).getDay();
  const leading = weekday === 0 ? 6 : weekday - 1;
  const previous = daysInMonth(year, month - 1);
  const cells: MonthCell[] = [];
  for (let d = previous - leading + 1; d <= previous; d++) cells.push({ date: d, isCurrentMonth: false, isToday: false });
  const n = daysInMonth(year, month);
  for (let d = 1; d <= n; d++) cells.push({ date: d, isCurrentMonth: true, isToday: d === day });
  for (let d = 1; cells.length < MONTH_GRID_CELLS; d++) cells.push({ date: d, isCurrentMonth: false, isToday: false });
  return cells;
}

// Written out in full so the style sheet generator sees every class.
export const MONTH_CHIP_COLORS = [
  'bg-purple-200 text-purple-700',
  'bg-blue-200 text-blue-700',
  'bg-green-200 text-green-700',
  'bg-orange-200 text-orange-700',
] as const;

export function monthChipColor(position: number): string {
  return MONTH_CHIP_COLORS[position % MONTH_CHIP_COLORS.length];
}

// ---- meeting clock times ------------------------------------------------------------------

/** "h:mm AM" of a local instant: no leading zero, a plain blank before the marker. */
export function formatClock12(at: Date): string {
  const h = at.getHours();
  const shown = h % 12 === 0 ? 12 : h % 12;
  return `${shown}:${pad2(at.getMinutes())} ${h < 12 ? 'AM' : 'PM'}`;
}

/** "9:05 PM" -> "21:05"; a text without a marker is taken as 24-hour time. */
export function to24Hour(text: string): string {
  const [clock = '', marker] = text.trim().split(' ');
  const [hourText = '', minutes = ''] = clock.split(':');
  let hour = parseInt(hourText, 10);
  if (marker === 'PM' && hour !== 12) hour += 12;
  else if (marker === 'AM' && hour === 12) hour = 0;
  return `${pad2(hour)}:${minutes}`;
}

/** Minutes since midnight of a meeting's clock time, or null when it cannot be read. */
export function minutesOfDay(text: string): number | null {
  const [h, m] = to24Hour(text).split(':').map((p) => (/^\d+$/.test(p) ? Number(p) : NaN));
  const minutes = h * 60 + m;
  return Number.isFinite(minutes) ? minutes : null;
}

// ---- the day view -----------------------------------------------------------------------

export const HOUR_HEIGHT_PX = 60;
export const EVENT_GAP_PX = 4;
export const NOW_LINE_REFRESH_MS = 60_000;
export const SCROLL_LEAD_PX = 150;
export const DEFAULT_SCROLL_TOP_PX = 330;
export const SCROLL_DELAY_MS = 100;

export const HOUR_SLOTS: readonly string[] = Array.from({ length: 24 }, (_, h) => `${pad2(h)}:00`);

export const DAY_EVENT_COLORS = [
  'bg-blue-200 text-blue-700',
  'bg-purple-200 text-purple-700',
  'bg-green-200 text-green-700',
  'bg-orange-200 text-orange-700',
  'bg-pink-200 text-pink-700',
] as const;

export function dayEventColor(position: number): string {
  return DAY_EVENT_COLORS[position % DAY_EVENT_COLORS.length];
}

/** "13:00" -> "01:00 PM"; the labels keep their leading zero. */
export function formatHourLabel(slot: string): string {
  const [h, m] = slot.split(':').map(Number);
  const shown = h === 0 ? 12 : h > 12 ? h - 12 : h;
  return `${pad2(shown)}:${pad2(m)} ${h >= 12 ? 'PM' : 'AM'}`;
}

/** Top and height in px; `height` is null where it would come out negative (content height). */
export function eventBlockStyle(event: Pick<TimedEvent, 'time' | 'endTime'>): { top: number; height: number | null } | null {
  const start = minutesOfDay(event.time);
  const end = minutesOfDay(event.endTime);
  if (start === null || end === null) return null;
  const height = ((end - start) / 60) * HOUR_HEIGHT_PX - EVENT_GAP_PX;
  return { top: (start / 60) * HOUR_HEIGHT_PX, height: height < 0 ? null : height };
}

// A block's lines: 8 px inner space above and below, the time line (16 px) with 4 px under
// it, title lines of 20 px, and the in-progress line (4 + 16 px).
const BLOCK_PADDING_PX = 16;
const TIME_LINE_PX = 20;
const TITLE_LINE_PX = 20;
const IN_PROGRESS_LINE_PX = 20;
/** Blocks shorter than this cannot hold the time line above one title line. */
export const STACKED_BLOCK_MIN_PX = BLOCK_PADDING_PX + TIME_LINE_PX + TITLE_LINE_PX;
/** The least height a one-line block is drawn with: its line stays readable. */
export const ONE_LINE_BLOCK_MIN_PX = 16;

/**
 * How a block of `height` px (null: as tall as its content) lays its texts out: on one line,
 * title first and the time beside it, when the time line and a title line do not both fit;
 * otherwise stacked, with as many title lines as the block has room for.
 */
export function eventBlockLayout(height: number | null, inProgress: boolean): { oneLine: boolean; titleLines: number } {
  if (height === null) return { oneLine: false, titleLines: 2 };
  if (height < STACKED_BLOCK_MIN_PX) return { oneLine: true, titleLines: 1 };
  const room = height - BLOCK_PADDING_PX - TIME_LINE_PX - (inProgress ? IN_PROGRESS_LINE_PX : 0);
  return { oneLine: false, titleLines: Math.max(1, Math.floor(room / TITLE_LINE_PX)) };
}

export function nowLinePosition(now = new Date()): number {
  return ((now.getHours() * 60 + now.getMinutes()) / 60) * HOUR_HEIGHT_PX;
}

export function isEventInProgress(
  event: Pick<TimedEvent, 'time' | 'endTime'>,
  selected: CalendarDay | null | undefined,
  now = new Date(),
): boolean {
  if (!isSelectedDateToday(selected, now)) return false;
  const start = minutesOfDay(event.time);
  const end = minutesOfDay(event.endTime);
  if (start === null || end === null) return false;
  const current = now.getHours() * 60 + now.getMinutes();
  return start <= current && current < end;
}

/** Where the timeline scrolls to on its own: now, else the first meeting, less the lead. */
export function scrollTarget(
  isToday: boolean,
  dayEvents: readonly Pick<TimedEvent, 'time'>[],
  now = new Date(),
): number {
  let target = DEFAULT_SCROLL_TOP_PX;
  if (isToday) {
    target = nowLinePosition(now) - SCROLL_LEAD_PX;
  } else if (dayEvents.length > 0) {
    const start = minutesOfDay(dayEvents[0].time);
    if (start !== null) target = (start / 60) * HOUR_HEIGHT_PX - SCROLL_LEAD_PX;
  }
  return Math.max(0, target);
}

// ---- the month the calendar asks for ------------------------------------------------------

/** Local midnight of the 1st of this month up to that of the next, as UTC texts. */
export function monthWindow(now = new Date()): { timeMin: string; timeMax: string } {
  const start = new Date(now.getFullYear(), now.getMonth(), 1);
  const end = new Date(now.getFullYear(), now.getMonth() + 1, 1);
  return { timeMin: start.toISOString(), timeMax: end.toISOString() };
}
