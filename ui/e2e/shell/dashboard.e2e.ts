// The dashboard over rows written straight into notes.db, at a set clock and time zone, and
// the note that "New Meeting" makes.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import type { Route } from 'playwright-core';
import { installModels, loadApp, seedNotes, select, shellSession, signIn, slugOf, type Page, type SeedNote } from './session';

const session = shellSession();

const attendees = (n: number) => JSON.stringify({ title: 'From the calendar', eventData: { attendees: Array.from({ length: n }, (_, i) => ({ email: `p${i}@example.test` })) } });

// "Now" is Thursday 5 March 2026, 09:50 in Bogotá (UTC-5, no daylight saving).
const NOW = new Date('2026-03-05T09:50:00-05:00');
const NOTES: SeedNote[] = [
  { title: 'Kickoff', datetime: '2025-01-05 08:00:00', slug: slugOf(1) },
  { title: 'Standup', datetime: '2026-03-05 09:15:00', slug: slugOf(2) },
  { title: 'Broken date', datetime: 'yesterday-ish', slug: slugOf(3) },
  { title: 'Retro', datetime: '2026-03-04 21:15:00', slug: slugOf(4), json_data: attendees(3) },
  { title: 'Design review', datetime: '2026-03-05 00:00:00', slug: slugOf(5), json_data: attendees(0) },
  { title: 'Clock set back', datetime: '2026-03-06 10:00:00', slug: slugOf(6) },
  { title: 'Bad calendar data', datetime: '2026-03-05 08:00:00', slug: slugOf(7), json_data: '{not json' },
  { title: 'Planning', datetime: '2026-03-01 23:59:59', slug: slugOf(8), json_data: JSON.stringify({ title: 'Planning', eventData: {} }) },
  { title: 'Impossible day', datetime: '2026-02-30 10:00:00', slug: slugOf(9) },
];

interface Shown {
  label: string;
  cards: string[];
}

/** Each day section as its heading and its cards: "title | members | when | meeting mark". */
async function shownGroups(page: Page): Promise<Shown[]> {
  return page.locator('section:has([data-testid="note-card"])').evaluateAll((sections) =>
    sections.map((s) => ({
      label: s.querySelector('h2')!.textContent!.trim(),
      cards: [...s.querySelectorAll('[data-testid="note-card"]')].map((card) => {
        const spans = [...card.querySelectorAll('[data-slot="card-header"] span')].map((e) => e.textContent!.trim());
        const members = spans.find((t) => /Members?$/.test(t));
        const when = card.querySelector('.ml-6 > span')!.textContent!.trim();
        const mark = card.querySelector('svg[aria-label="video meeting"]') ? 'meet' : '-';
        return [card.querySelector('[data-slot="card-title"]')!.textContent!.trim(), members, when, mark].join(' | ');
      }),
    })),
  );
}

beforeAll(async () => {
  const { page } = session.browser;
  await signIn(page);
  installModels(session.localData);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Emulation.setTimezoneOverride', { timezoneId: 'America/Bogota' });
  await page.clock.setFixedTime(NOW);
});

describe('dashboard', () => {
  it('shows the empty state without notes', async () => {
    const page = await loadApp(session, '/private/dashboard');
    await seedNotes(page, []);
    await page.reload();
    await page.getByText('Create meeting now').waitFor({ timeout: 20_000 });
    await expect(page.getByText('No Meeting', { exact: true }).isVisible()).resolves.toBe(true);
    await expect(page.getByAltText('decoration').getAttribute('src')).resolves.toBe('/no-note.png');
    await expect(page.getByTestId('note-card').count()).resolves.toBe(0);
    await expect(page.getByText('Welcome back, Ann').isVisible()).resolves.toBe(true);

    // The empty state fills the content column, which is as tall as the panel inside its
    // padding (24 px above, 88 px below), so its texts sit in the panel's middle.
    const fit = await page.getByTestId('empty-state').evaluate((box) => {
      const scroller = box.closest('.overflow-y-auto')!;
      const panel = scroller.getBoundingClientRect();
      const own = box.getBoundingClientRect();
      const top = own.top - panel.top - scroller.clientTop;
      return { top: Math.round(top), bottom: Math.round(panel.bottom - own.bottom), tall: panel.height > 600 };
    });
    expect(fit).toEqual({ top: 24, bottom: 88, tall: true });
  });

  it('groups the notes by local day, latest first, keeps rows it cannot read, and opens a note', async () => {
    const page = await loadApp(session, '/private/dashboard');
    await seedNotes(page, NOTES);
    await page.reload();
    await page.getByTestId('note-card').first().waitFor({ timeout: 20_000 });
    expect(await shownGroups(page)).toEqual([
      {
        label: 'Today',
        cards: [
          'Standup | 1 Member | 9:15 AM Today | -',
          'Bad calendar data | 1 Member | 8:00 AM Today | -',
          'Design review | 0 Members | 12:00 AM Today | meet',
        ],
      },
      { label: 'Yesterday', cards: ['Retro | 3 Members | 9:15 PM Yesterday | meet'] },
      { label: 'March 6, 2026', cards: ['Clock set back | 1 Member | 10:00 AM 6 Mar | -'] },
      { label: 'March 1, 2026', cards: ['Planning | 1 Member | 11:59 PM 1 Mar | -'] },
      { label: 'January 5, 2025', cards: ['Kickoff | 1 Member | 8:00 AM 5 Jan | -'] },
      { label: 'Unknown date', cards: ['Broken date | 1 Member |  | -', 'Impossible day | 1 Member |  | -'] },
    ]);
    await expect(page.getByText('No Meeting', { exact: true }).count()).resolves.toBe(0);

    // "View" opens the card's note; with its files it is an existing note, shown, not recorded.
    mkdirSync(join(session.localData, 'notes'), { recursive: true });
    writeFileSync(join(session.localData, 'notes', `${slugOf(4)}_note.md`), 'Retro notes');
    await page.getByTestId('note-card').filter({ hasText: 'Retro' }).getByRole('button', { name: 'View' }).click();
    await page.waitForURL((u) => u.pathname === '/private/note', { timeout: 10_000 });
    expect(new URL(page.url()).searchParams.get('slug')).toBe(slugOf(4));
  });
});

describe('the cards\' badges', () => {
  it('say nothing until the recordings have been looked at, then which notes wait to be processed', async () => {
    const page = await loadApp(session, '/private/dashboard');
    await seedNotes(page, [
      { title: 'Cut short', datetime: '2026-03-05 08:00:00', slug: slugOf(0x51) },
      { title: 'Finished', datetime: '2026-03-05 09:00:00', slug: slugOf(0x52) },
    ]);
    const recordings = join(session.localData, 'audio-recordings');
    mkdirSync(recordings, { recursive: true });
    writeFileSync(join(recordings, `mic-${slugOf(0x51)}.wav`), 'mic');
    writeFileSync(join(recordings, `sys-${slugOf(0x51)}.wav`), 'sys');
    // The look at the recordings is held at the page's door, as on a machine that is busy.
    const held: Route[] = [];
    const isReadDir = (u: URL) => u.pathname === '/ipc/' + encodeURIComponent('plugin:fs|read_dir');
    let released = false;
    await page.route(isReadDir, (route) => (released ? route.continue() : void held.push(route)));
    const badges = () =>
      page.getByTestId('note-card').evaluateAll((cards) =>
        cards.map((c) => [c.querySelector('[data-slot="card-title"]')!.textContent!.trim(), c.querySelector('[data-slot="badge"]')?.textContent?.trim() ?? '-']),
      );
    try {
      await page.reload();
      await page.getByTestId('note-card').nth(1).waitFor({ timeout: 20_000 });
      await expect.poll(() => held.length, { timeout: 20_000 }).toBeGreaterThan(0);
      await expect(badges()).resolves.toEqual([
        ['Finished', '-'],
        ['Cut short', '-'],
      ]);
    } finally {
      released = true;
      for (const route of held.splice(0)) await route.continue();
      await page.unroute(isReadDir);
    }
    await expect
      .poll(badges, { timeout: 20_000 })
      .toEqual([
        ['Finished', 'Completed'],
        ['Cut short', 'Not processed'],
      ]);
  });
});

describe('the cards\' badges when the recordings cannot be read', () => {
  it('say "Completed" on every card, and the failure is logged once', async () => {
    const page = await loadApp(session, '/private/dashboard');
    await seedNotes(page, [
      { title: 'Cut short', datetime: '2026-03-05 08:00:00', slug: slugOf(0x53) },
      { title: 'Finished', datetime: '2026-03-05 09:00:00', slug: slugOf(0x54) },
    ]);
    const recordings = join(session.localData, 'audio-recordings');
    mkdirSync(recordings, { recursive: true });
    writeFileSync(join(recordings, `mic-${slugOf(0x53)}.wav`), 'mic');
    const isReadDir = (u: URL) => u.pathname === '/ipc/' + encodeURIComponent('plugin:fs|read_dir');
    await page.route(isReadDir, (route) => route.abort());
    const from = session.console.length;
    try {
      await page.reload();
      await expect
        .poll(() => page.getByTestId('note-card').evaluateAll((cards) => cards.map((c) => c.querySelector('[data-slot="badge"]')?.textContent?.trim() ?? '-')), {
          timeout: 20_000,
        })
        .toEqual(['Completed', 'Completed']);
      await expect.poll(() => session.console.slice(from).filter((l) => l.startsWith('Error reading recordings:')), { timeout: 20_000 }).toHaveLength(1);
    } finally {
      await page.unroute(isReadDir);
    }
  });
});

describe('New Meeting', () => {
  it('makes one note for a double press and opens it', async () => {
    const page = await loadApp(session, '/private/dashboard');
    await seedNotes(page, NOTES);
    await page.reload();
    await page.getByTestId('note-card').first().waitFor({ timeout: 20_000 });
    const before = await select<{ slug: string }>(page, 'SELECT slug FROM transcriptions');
    // Both presses land before the first insert has answered.
    await page.getByRole('button', { name: 'New Meeting' }).evaluate((b: HTMLElement) => {
      b.click();
      b.click();
    });
    await page.waitForURL((u) => u.pathname === '/private/note', { timeout: 20_000 });
    const slug = new URL(page.url()).searchParams.get('slug')!;
    expect(slug).toMatch(/^[0-9a-f]{64}$/);

    const rows = await select<{ slug: string; title: string; datetime: string; json_data: string | null }>(
      page,
      'SELECT slug, title, datetime, json_data FROM transcriptions WHERE slug NOT IN (' + before.map(() => '?').join(',') + ')',
      before.map((r) => r.slug),
    );
    expect(rows).toEqual([{ slug, title: `New Meeting Note #${before.length + 1}`, datetime: '2026-03-05 09:50:00', json_data: null }]);
  });
});
