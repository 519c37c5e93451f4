import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';

// Whole pages mounted in jsdom: on a loaded machine one test can take several seconds.
vi.setConfig({ testTimeout: 30_000 });

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}) }));
vi.mock('svelte-sonner', () => ({ toast: { error: vi.fn(), success: vi.fn() } }));
vi.mock('$lib/note/data/notesDb.svelte', () => ({ insertNote: vi.fn(async () => 1) }));

import { mapCalendarEvent } from '../calendar';
import { userStore } from '../session.svelte';
import { captureConsole } from '../testing/console';
import CalendarPage from './CalendarPage.svelte';

let target: HTMLElement;
let component: ReturnType<typeof mount>;

const meeting = (id: string, day: number, hour: number) =>
  mapCalendarEvent({
    id,
    summary: id,
    start: { dateTime: new Date(2026, 2, day, hour).toISOString() },
    end: { dateTime: new Date(2026, 2, day, hour + 1).toISOString() },
  })!;

const blocks = () => [...target.querySelectorAll('[data-testid="event-block"]')].map((b) => b.querySelector('.font-semibold')?.textContent);
const dayButton = (key: string) => target.querySelector<HTMLElement>(`[data-bits-day][data-value="${key}"]`)!;
const press = (name: string) => [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === name)!.click();

async function settle() {
  flushSync();
  await tick();
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(2026, 2, 5, 10, 0));
  captureConsole();
  userStore.calendarEvents = [meeting('today', 5, 9), meeting('tenth', 10, 14), meeting('tenth-b', 10, 16)];
  target = document.createElement('div');
  document.body.append(target);
  component = mount(CalendarPage, { target });
  flushSync();
});

afterEach(async () => {
  await unmount(component);
  target.remove();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('calendar page', () => {
  it('opens on today, follows the picker, and keeps the choice across the month view', async () => {
    expect(target.textContent).toContain('March 5, 2026');
    expect(blocks()).toEqual(['today']);

    dayButton('2026-03-10').click();
    await settle();
    expect(blocks()).toEqual(['tenth', 'tenth-b']);
    expect(target.textContent).toContain('March 5, 2026');

    press('Month');
    await settle();
    expect(target.querySelectorAll('[data-testid="month-cell"]')).toHaveLength(42);
    expect([...target.querySelectorAll('[data-testid="month-cell"] [title]')].map((c) => c.getAttribute('title'))).toEqual([
      'today',
      'tenth',
      'tenth-b',
    ]);
    press('Day');
    await settle();
    expect(blocks()).toEqual(['tenth', 'tenth-b']);

    // The selected day pressed again clears the choice: the day view shows today.
    dayButton('2026-03-10').click();
    await settle();
    expect(blocks()).toEqual(['today']);
  });

  it('redraws when the polling brings a new list', async () => {
    userStore.calendarEvents = [meeting('moved', 5, 11)];
    await settle();
    expect(blocks()).toEqual(['moved']);
  });
});
