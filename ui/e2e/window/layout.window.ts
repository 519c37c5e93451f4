// The signed-in pages at the sizes the window allows, from its smallest (800 x 600): the
// dashboard's note cards never cover one another and are never cut by the page, and a one-line
// meeting on the calendar's day view keeps its title whole; a chat message's long address,
// path or failure reason wraps inside its card. Read from the elements' rectangles.
import { createHash } from 'node:crypto';
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { clickXPath, endSession, INSERT_NOTE_SQL, loadAfresh, notesDb, startSession, viewButton, type Session } from './benchSession';
import type { Desktop } from './desktop';
import { waitFor, type WebDriver } from './webdriver';

let session: Session | undefined;
let desktop: Desktop;
let win: WebDriver;

const shots = process.env.HARKWELL_WINDOW_SHOTS;
const shot = (name: string) => desktop.keepScreenshot(shots, name);

// Short meetings of today (the desktop's clock is UTC): their blocks are one line high.
const today = new Date().toISOString().slice(0, 10);
const meetings = [
  { id: 'a', summary: 'Quarterly planning review', from: '09:00', to: '09:15' },
  { id: 'b', summary: 'Budget sync', from: '11:00', to: '11:30' },
  { id: 'c', summary: 'Hiring round for support', from: '13:00', to: '13:45' },
];

beforeAll(async () => {
  session = await startSession((services) => {
    services.provider.events = meetings.map((m) => ({
      id: m.id,
      summary: m.summary,
      start: { dateTime: `${today}T${m.from}:00Z` },
      end: { dateTime: `${today}T${m.to}:00Z` },
      hangoutLink: 'https://meet.google.com/abc-defg-hij',
    }));
  });
  ({ desktop, win } = session);
}, 240_000);

afterEach((ctx) => {
  if (ctx.task.result?.state === 'fail') shot(`failed-${ctx.task.name.slice(0, 30).replace(/\W+/g, '-')}`);
});

afterAll(() => endSession(session));

/** Sizes the window to a client area of width x height and waits until the page has it. */
async function resize(width: number, height: number): Promise<void> {
  const wid = desktop.x('xdotool', ['search', '--onlyvisible', '--name', '^Harkwell$']).trim().split('\n')[0];
  desktop.x('xdotool', ['windowmove', '--sync', wid, '0', '0']);
  desktop.x('xdotool', ['windowsize', '--sync', wid, String(width), String(height)]);
  await waitFor(`a page of ${width} x ${height}`, async () => {
    const [w, h] = await win.execute<number[]>('return [innerWidth, innerHeight]');
    return w <= width && h <= height && w > width - 40 && h > height - 80;
  }, 10_000);
}

interface Box {
  what: string;
  left: number;
  top: number;
  right: number;
  bottom: number;
  /** The first ancestor (or the window) that cuts the element across, if any. */
  cutBy: string | null;
}

/** The rectangles of the elements matching `css`, with what cuts each across. */
const boxes = (css: string) =>
  win.execute<Box[]>(
    `const cutBy = (el) => {
       const b = el.getBoundingClientRect();
       if (b.left < -0.5 || b.right > innerWidth + 0.5) return 'the window';
       for (let a = el.parentElement; a; a = a.parentElement) {
         if (getComputedStyle(a).overflowX === 'visible') continue;
         const c = a.getBoundingClientRect();
         if (b.left < c.left - 0.5 || b.right > c.right + 0.5) return a.tagName + ' ' + a.className;
       }
       return null;
     };
     return [...document.querySelectorAll(arguments[0])].map((el) => {
       const b = el.getBoundingClientRect();
       return { what: el.textContent.trim().slice(0, 40), left: b.left, top: b.top, right: b.right, bottom: b.bottom, cutBy: cutBy(el) };
     });`,
    css,
  );

const overlapping = (all: Box[]) =>
  all.flatMap((a, i) =>
    all.slice(i + 1).filter((b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 0.5 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 0.5).map((b) => `${a.what} / ${b.what}`),
  );

const go = (path: string) => loadAfresh(win, path);

describe('the window from its smallest size', () => {
  it('the empty dashboard is not cut', async () => {
    await resize(800, 600);
    await go('/private/dashboard');
    await waitFor('the empty state', () => win.find('[data-testid="empty-state"]'), 30_000);
    // The box, its two texts and the arrow drawn after the second (its tail by the text's end).
    const parts = await boxes('[data-testid="empty-state"], [data-testid="empty-state"] > *');
    shot('layout-empty-800x600');
    expect(parts.filter((p) => p.cutBy !== null).map((p) => `${p.what}: ${p.cutBy}`)).toEqual([]);
    expect(overlapping(parts.slice(1, 3))).toEqual([]);
  });

  it.each([
    [800, 600],
    [1000, 700],
    [1280, 900],
  ])('at %i x %i the note cards neither overlap nor are cut, and keep their width', async (width, height) => {
    const sql = await notesDb(win);
    const count = await sql<{ n: number }[]>('select', 'SELECT COUNT(*) AS n FROM transcriptions', []);
    if (count[0].n === 0) {
      for (let i = 0; i < 5; i++) {
        const datetime = `${today} 0${i + 1}:00:00`;
        const slug = createHash('sha256').update(datetime).digest('hex');
        const title = i === 0 ? 'A meeting whose title is far too long for the width of its card' : `Meeting ${i + 1}`;
        await sql('execute', INSERT_NOTE_SQL, [title, datetime, 'default', slug, null]);
      }
    }
    await resize(width, height);
    await go('/private/dashboard');
    await waitFor('the five cards', async () => (await win.findAll('[data-testid="note-card"]')).length === 5, 30_000);
    const cards = await boxes('[data-testid="note-card"]');
    shot(`layout-dashboard-${width}x${height}`);
    expect(overlapping(cards)).toEqual([]);
    expect(cards.filter((c) => c.cutBy !== null).map((c) => `${c.what}: ${c.cutBy}`)).toEqual([]);
    expect(cards.map((c) => Math.round(c.right - c.left))).toEqual(Array(5).fill(352));
  });

  it.each([
    [800, 600],
    [1280, 900],
  ])('at %i x %i a one-line meeting on the day view keeps its title whole', async (width, height) => {
    await resize(width, height);
    // Through the sidebar: a page loaded afresh is left for the dashboard by the start-up's route guard.
    await go('/private/dashboard');
    await win.click(await waitFor('the Calendar link', () => win.find('a[aria-label="Calendar"]'), 20_000));
    // A one-line block's title comes first. (The list is replaced when the calendar is read.)
    const titles = await waitFor('the meetings on the day view', async () => {
      const read = await win.execute<{ text: string; cut: boolean }[]>(
        `return [...document.querySelectorAll('[data-testid="event-block"]')].map((b) => b.firstElementChild).map((t) => ({ text: t.textContent, cut: t.scrollWidth > t.clientWidth }))`,
      );
      return read.length === meetings.length ? read : null;
    }, 30_000);
    shot(`layout-calendar-${width}x${height}`);
    expect(titles).toEqual(meetings.map((m) => ({ text: m.summary, cut: false })));
    const blocks = await boxes('[data-testid="event-block"]');
    expect(blocks.filter((b) => b.cutBy !== null).map((b) => `${b.what}: ${b.cutBy}`)).toEqual([]);
    expect(overlapping(blocks)).toEqual([]);
  });
});

describe('long words in the chat', () => {
  // 130 characters without a place to break.
  const url = `https://docs.example.com/${'a1b2c3d4e5'.repeat(10)}/index.html`.slice(0, 130);
  const path = `/home/ann/.local/share/com.olvenmark.harkwell/models/${'nested-folder-'.repeat(6)}qwen/model.onnx`;

  /** Each text of the chat against its card: overflowing its own box, or out of the card's. */
  const outOfCard = () =>
    win.execute<string[]>(
      `return [...document.querySelectorAll('[data-testid="chat-list"] p')].flatMap((p) => {
         const card = p.parentElement.getBoundingClientRect();
         const own = p.getBoundingClientRect();
         const what = p.textContent.slice(0, 30);
         const faults = [];
         if (p.scrollWidth > p.clientWidth + 0.5) faults.push(what + ': wider than its box');
         if (own.left < card.left - 0.5 || own.right > card.right + 0.5) faults.push(what + ': out of its card');
         return faults;
       })`,
    );

  it('at 800 x 600 a 130-character address, a long path and a failure\'s reason wrap inside their cards', async () => {
    expect(url).toHaveLength(130);
    const slug = createHash('sha256').update('long words').digest('hex');
    const notes = join(desktop.localData, 'notes');
    mkdirSync(notes, { recursive: true });
    writeFileSync(join(notes, `${slug}_summary.md`), '# Summary');
    writeFileSync(join(notes, `${slug}_note.md`), '');
    mkdirSync(join(desktop.localData, 'transcriptions'), { recursive: true });
    writeFileSync(join(desktop.localData, 'transcriptions', `${slug}.json`), '');
    writeFileSync(
      join(notes, `${slug}_chat.json`),
      JSON.stringify([
        { id: '1', role: 'user', text: `Where is ${url}?`, createdAt: 1 },
        { id: '2', role: 'assistant', text: `It is kept in ${path} on this machine.`, createdAt: 2 },
      ]),
    );
    await (await notesDb(win))('execute', INSERT_NOTE_SQL, ['Long words', `${today} 00:30:00`, 'default', slug, null]);
    await resize(800, 600);
    await go('/private/dashboard');
    await clickXPath(win, viewButton('Long words'), 'a click on the note\'s View');
    await waitFor('the chat read', async () => (await win.findAll('[data-testid="chat-list"] p')).length === 2, 30_000);

    // Without its language model the question fails, and the reason names the model's folder.
    const models = join(desktop.localData, 'models');
    renameSync(join(models, 'qwen'), join(models, 'qwen-away'));
    try {
      const input = await waitFor('the chat input', () => win.find('[data-testid="chat-input"] textarea'));
      await win.type(input, `And ${url}?`);
      await clickXPath(win, '//button[@aria-label="Send"]', 'a click on Send');
      await waitFor('the failure\'s reason', () => win.find('[data-testid="chat-error-reason"]'), 60_000);
    } finally {
      renameSync(join(models, 'qwen-away'), join(models, 'qwen'));
    }
    shot('layout-chat-top-800x600');
    const reason = await win.text((await win.find('[data-testid="chat-error-reason"]'))!);
    expect(reason).toContain(models);
    await win.execute('document.querySelector(\'[data-testid="chat-error-reason"]\').scrollIntoView()');
    shot('layout-chat-800x600');
    expect(await win.execute<number>('return document.querySelectorAll(\'[data-testid="chat-list"] p\').length')).toBe(5);
    expect(await outOfCard()).toEqual([]);
    // The cards themselves stay inside the chat's column.
    const cards = await boxes('[data-testid="chat-list"] > div');
    expect(cards.filter((c) => c.cutBy !== null).map((c) => `${c.what}: ${c.cutBy}`)).toEqual([]);
  }, 180_000);
});
