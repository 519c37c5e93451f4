// The reminder page (static/notification.html) run as it stands in a jsdom window with a
// manual clock and a recording stand-in for the framework's page API.
import { JSDOM, VirtualConsole } from 'jsdom';
import { describe, expect, it, vi } from 'vitest';
import html from '../../../static/notification.html?raw';

// A whole page run in a jsdom window: on a loaded machine one test can take several seconds.
vi.setConfig({ testTimeout: 30_000 });

interface Sent {
  what: string;
  payload?: unknown;
  at: number;
}

async function open(query: Record<string, string> | string, opts: { failEmit?: string } = {}) {
  let now = 0;
  const timers: { at: number; fn: () => void; id: number }[] = [];
  const sent: Sent[] = [];
  const logs: string[] = [];
  let nextId = 1;
  const search = typeof query === 'string' ? query : '?' + new URLSearchParams(query).toString();
  const vc = new VirtualConsole();
  vc.on('log', (m: string) => logs.push(m));
  const dom = new JSDOM(html, {
    url: 'app://localhost/notification.html' + search,
    runScripts: 'dangerously',
    virtualConsole: vc,
    beforeParse(w) {
      const win = w as unknown as Record<string, unknown>;
      win.setTimeout = (fn: () => void, ms = 0) => {
        const id = nextId++;
        timers.push({ at: now + ms, fn, id });
        return id;
      };
      win.clearTimeout = (id: number) => {
        const i = timers.findIndex((t) => t.id === id);
        if (i >= 0) timers.splice(i, 1);
      };
      win.__DESKTOP__ = {
        core: {
          invoke: async (cmd: string) => {
            sent.push({ what: cmd, at: now });
            throw `Command ${cmd} not found`;
          },
        },
        event: {
          emit: async (name: string, payload?: unknown) => {
            sent.push({ what: name, payload, at: now });
            if (opts.failEmit === name) throw 'emit refused';
          },
        },
      };
    },
  });
  const win = dom.window;
  const doc = win.document;
  if (doc.readyState === 'loading') await new Promise((r) => doc.addEventListener('DOMContentLoaded', r));
  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  async function advance(ms: number) {
    const end = now + ms;
    for (;;) {
      timers.sort((a, b) => a.at - b.at);
      const next = timers[0];
      if (!next || next.at > end) break;
      timers.shift();
      now = next.at;
      next.fn();
      await settle();
    }
    now = end;
    await settle();
  }
  const toast = doc.getElementById('toast') as HTMLElement;
  Object.defineProperty(toast, 'offsetWidth', { value: 300 });
  const mouse = (type: string, target: EventTarget, x: number) =>
    target.dispatchEvent(new win.MouseEvent(type, { bubbles: true, cancelable: true, clientX: x }));
  return {
    doc,
    toast,
    sent,
    logs,
    advance,
    mouse,
    wrapperHidden: () => (doc.querySelector('.main-wrapper') as HTMLElement).style.display === 'none',
    click: async (sel: string) => {
      (doc.querySelector(sel) as HTMLElement).click();
      await settle();
    },
  };
}

const payload = (p: unknown) => ({ notification_type: 'meeting_reminder', payload: JSON.stringify(p) });

describe('reminder page content', () => {
  it.each([
    { name: 'a short title', p: { title: 'Standup', time: '9:05 AM', eventId: 'e1' }, title: 'Standup', time: '9:05 AM' },
    { name: 'no title', p: { time: '9:05 AM' }, title: 'Meeting Reminder', time: '9:05 AM' },
    { name: 'an empty title', p: { title: '' }, title: 'Meeting Reminder', time: '' },
    { name: 'a title of blanks', p: { title: '   ' }, title: '   ', time: '' },
    { name: '16 characters', p: { title: 'abcdefghijklmnop' }, title: 'abcdefghijklmnop', time: '' },
    { name: '17 characters', p: { title: 'abcdefghijklmnopq' }, title: 'abcdefghijklmnop...', time: '' },
    { name: '16 characters outside the basic plane', p: { title: '🎉'.repeat(16) }, title: '🎉'.repeat(16), time: '' },
    { name: 'a cut after 16 such characters', p: { title: 'Plan 📅📅📅📅📅📅📅📅📅📅📅📅' }, title: 'Plan 📅📅📅📅📅📅📅📅📅📅📅...', time: '' },
    { name: 'markup in the title', p: { title: '<b>x</b>' }, title: '<b>x</b>', time: '' },
  ])('$name', async ({ p, title, time }) => {
    const page = await open(payload(p));
    expect(page.doc.querySelector('.title')!.textContent).toBe(title);
    expect(page.doc.querySelector('.title')!.children).toHaveLength(0);
    expect(page.doc.querySelector('.time')!.textContent).toBe(time);
  });

  it.each([
    ['no payload', {}],
    ['a payload that is not JSON', { payload: '{oops' }],
    ['the JSON null', { payload: 'null' }],
    ['a JSON list', { payload: '[1,2]' }],
  ])('%s falls back to the defaults and still runs', async (_name, query) => {
    const page = await open(query as Record<string, string>);
    expect(page.doc.querySelector('.title')!.textContent).toBe('Meeting Reminder');
    await page.advance(1000);
    expect(page.toast.classList.contains('show')).toBe(true);
    await page.click('.action-button');
    expect(page.sent[0]).toMatchObject({ what: 'notification-click', payload: { eventId: 0 } });
  });
});

describe('reminder page timing and actions', () => {
  it('slides in after 1 s, leaves 10 s later, hides 300 ms after, then says so', async () => {
    const page = await open(payload({ title: 'T', eventId: 'e1' }));
    await page.advance(999);
    expect(page.toast.classList.contains('show')).toBe(false);
    await page.advance(1);
    expect(page.toast.classList.contains('show')).toBe(true);
    await page.advance(9999);
    expect(page.toast.classList.contains('dismissed')).toBe(false);
    await page.advance(1);
    expect(page.toast.classList.contains('dismissed')).toBe(true);
    expect(page.wrapperHidden()).toBe(false);
    await page.advance(300);
    expect(page.wrapperHidden()).toBe(true);
    expect(page.sent.map((s) => [s.what, s.at])).toEqual([
      ['notification-close', 11300],
      ['hide_notification', 11300],
    ]);
  });

  it('Open Meeting logs, emits the event id, then dismisses', async () => {
    const page = await open(payload({ title: 'T', eventId: 'evt-7' }));
    await page.click('.action-button');
    expect(page.logs).toContain('open meeting clicked');
    expect(page.sent).toEqual([{ what: 'notification-click', payload: { eventId: 'evt-7' }, at: 0 }]);
    expect(page.toast.classList.contains('dismissed')).toBe(true);
    await page.advance(300);
    expect(page.sent.map((s) => s.what)).toEqual(['notification-click', 'notification-close', 'hide_notification']);
  });

  it('a refused click event leaves the toast until the auto-dismiss', async () => {
    const page = await open(payload({ eventId: 'e' }), { failEmit: 'notification-click' });
    await page.click('.action-button');
    expect(page.toast.classList.contains('dismissed')).toBe(false);
    await page.advance(11000);
    expect(page.toast.classList.contains('dismissed')).toBe(true);
  });

  it('a refused close event sends no hide', async () => {
    const page = await open(payload({}), { failEmit: 'notification-close' });
    await page.click('.close-btn');
    await page.advance(300);
    expect(page.sent.map((s) => s.what)).toEqual(['notification-close']);
  });

  it.each([
    { name: 'half the width snaps back', to: 150, dismissed: false },
    { name: 'beyond half dismisses', to: 151, dismissed: true },
    { name: 'to the left snaps back and never moves left', to: -80, dismissed: false },
  ])('drag: $name', async ({ to, dismissed }) => {
    const page = await open(payload({}));
    await page.advance(1000);
    page.mouse('mousedown', page.toast, 0);
    expect(page.toast.classList.contains('dragging')).toBe(true);
    page.mouse('mousemove', page.doc, to);
    expect(page.toast.style.transform).toBe(to > 0 ? `translateX(${to}px)` : '');
    page.mouse('mouseup', page.doc, to);
    expect(page.toast.classList.contains('dragging')).toBe(false);
    expect(page.toast.classList.contains('dismissed')).toBe(dismissed);
    if (!dismissed) expect(page.toast.style.transform).toBe('translateX(0)');
  });

  it('a press on a button starts no drag', async () => {
    const page = await open(payload({}));
    page.mouse('mousedown', page.doc.querySelector('.action-button')!, 0);
    expect(page.toast.classList.contains('dragging')).toBe(false);
  });
});
