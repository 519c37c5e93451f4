// Text from outside (calendar titles and descriptions, transcript text) is shown as text where
// it is drawn: hostile markup stays characters, never elements. The summary editor has its own
// test (note/page/markdown.test.ts), the chat list its own (NotePage.test.ts).
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), invalidateAll: vi.fn(async () => {}) }));
vi.mock('svelte-sonner', () => ({ toast: { error: vi.fn(), success: vi.fn(), info: vi.fn() } }));

import DayView from '$lib/account/components/DayView.svelte';
import { mapCalendarEvent } from '$lib/account/calendar';
import TranscriptView from '$lib/note/page/components/TranscriptView.svelte';

const HOSTILE = [
  '<img src=x onerror="window.__hit=1">',
  '<script>window.__hit=2</script>',
  '<svg onload="window.__hit=3"><a href="javascript:window.__hit=4">x</a></svg>',
  '"><iframe srcdoc="<script>window.__hit=5</script>">',
];
const ELEMENTS = 'img, script, svg, iframe, a[href^="javascript"], [onerror], [onload]';

let component: ReturnType<typeof mount> | null = null;
let target: HTMLElement;

// eslint-disable-next-line @typescript-eslint/no-explicit-any
function show(Component: any, props: Record<string, unknown>): HTMLElement {
  target = document.createElement('div');
  document.body.append(target);
  component = mount(Component, { target, props });
  flushSync();
  return target;
}

afterEach(async () => {
  if (component) await unmount(component);
  component = null;
  target?.remove();
  delete (window as { __hit?: number }).__hit;
  vi.useRealTimers();
});

function expectText(root: HTMLElement, hostile: string) {
  expect(root.querySelector(ELEMENTS)).toBeNull();
  expect(root.textContent).toContain(hostile);
  expect((window as { __hit?: number }).__hit).toBeUndefined();
}

describe.each(HOSTILE)('hostile text %s', (hostile) => {
  it('in a calendar meeting title in the day view', () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2025, 2, 5, 8, 0));
    const event = mapCalendarEvent({
      id: 'm',
      summary: hostile,
      description: hostile,
      start: { dateTime: new Date(2025, 2, 5, 9, 0).toISOString() },
      end: { dateTime: new Date(2025, 2, 5, 10, 0).toISOString() },
    })!;
    expectText(show(DayView, { events: [event], selectedDate: null }), hostile);
  });

  it('in transcript turns and sentences', () => {
    const transcript = {
      turns: [
        { speaker: 'Remote', text: hostile, start_time: 0, end_time: 1, sentences: [{ text: hostile }, { text: 'b' }] },
      ],
    };
    expectText(show(TranscriptView, { transcript }), hostile);
  });
});
