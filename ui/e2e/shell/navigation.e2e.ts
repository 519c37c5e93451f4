// The first-page decision on a fresh load and the deep links of the main window.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Route } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { installModels, invoke, loadApp, seedNotes, shellSession, signIn, signOut, slugOf, type Page } from './session';

const session = shellSession();

/** Resolves on the page's next console line that reads exactly `text`. */
const consoleLine = (page: Page, text: string) => page.waitForEvent('console', { predicate: (m) => m.text() === text, timeout: 20_000 });

/** A signed-in load with the models in place, once the guard has decided. */
async function dashboard(): Promise<Page> {
  const { page } = session.browser;
  await signIn(page);
  installModels(session.localData);
  // Anything sent to the page waits for the guard's decision, as a person would.
  const decided = consoleLine(page, '4');
  await loadApp(session, '/private/dashboard');
  await decided;
  await page.getByText('Welcome back, Ann').waitFor({ timeout: 10_000 });
  return page;
}

/** A note with its files: the note page shows it instead of recording. */
async function existingNote(page: Page, title: string, slug: string): Promise<void> {
  await seedNotes(page, [{ title, datetime: '2026-03-05 09:00:00', slug }]);
  mkdirSync(join(session.localData, 'notes'), { recursive: true });
  writeFileSync(join(session.localData, 'notes', `${slug}_note.md`), 'Agenda');
}

describe('the guard on a fresh load', () => {
  // Linux counts both capture rights as granted: no case ever ends on /auth/permission.
  it.each([
    { state: 'signed out', signedIn: false, models: true, guardSays: '1', path: '/auth', shows: "Let's make your meetings more productive!" },
    {
      state: 'signed in without models',
      signedIn: true,
      models: false,
      guardSays: 'No model found, navigating to download page',
      path: '/auth/download',
      shows: 'Download required',
    },
    { state: 'signed in with models', signedIn: true, models: true, guardSays: '4', path: '/private/dashboard', shows: 'Welcome back, Ann' },
  ])('$state: ends on $path', async ({ signedIn, models, guardSays, path, shows }) => {
    const { page } = session.browser;
    await (signedIn ? signIn(page) : signOut(page));
    installModels(session.localData, models);
    const decided = consoleLine(page, guardSays);
    const documents: string[] = [];
    const record = (r: { url(): string; resourceType(): string }) => {
      if (r.resourceType() === 'document') documents.push(r.url());
    };
    page.on('request', record);
    await page.goto(session.host.url);
    await decided;
    await page.getByText(shows).waitFor({ timeout: 10_000 });
    page.off('request', record);
    expect(new URL(page.url()).pathname).toBe(path);
    expect(session.console).not.toContain('2');
    expect(documents).toHaveLength(1);
    if (!signedIn) {
      // "/" gave its entry to the dashboard, which the guard left for the sign-in page: going
      // back shows the dashboard, and no second decision is made.
      const decisions = session.console.filter((l) => l === '1').length;
      await page.goBack();
      await page.waitForURL((u) => u.pathname === '/private/dashboard', { timeout: 10_000 });
      await page.getByText('Welcome back').waitFor({ timeout: 10_000 });
      expect(session.console.filter((l) => l === '1')).toHaveLength(decisions);
    }
  });
});

describe('a note opened while the guard checks the models', () => {
  it('opens, and the guard leaves it', async () => {
    const page = await dashboard();
    const slug = slugOf(0xa1);
    await existingNote(page, 'Held meeting', slug);

    // The models check and the note's own load are held at the page's door, so the note is
    // on its way when the guard's answer comes.
    const asked = (part: string) => {
      let take!: (r: Route) => void;
      const route = new Promise<Route>((ok) => (take = ok));
      return { part, route, take, taken: false };
    };
    const models = asked('/models/');
    const note = asked(`${slug}_note.md`);
    const isExists = (u: URL) => u.pathname === '/ipc/' + encodeURIComponent('plugin:fs|exists');
    await page.route(isExists, (route) => {
      const path = String(JSON.parse(route.request().postData() ?? '{}').path ?? '');
      const hold = [models, note].find((h) => !h.taken && path.includes(h.part));
      if (!hold) return route.continue();
      hold.taken = true;
      hold.take(route);
    });
    try {
      await page.reload();
      const modelsRoute = await models.route;
      await page.getByTestId('note-card').filter({ hasText: 'Held meeting' }).getByRole('button', { name: 'View' }).click();
      const noteRoute = await note.route;
      const checked = page.waitForEvent('console', { predicate: (m) => m.text().startsWith('Model existence result:'), timeout: 20_000 });
      await modelsRoute.continue();
      await checked;
      await noteRoute.continue();
    } finally {
      await page.unroute(isExists);
    }
    await page.waitForURL((u) => u.pathname === '/private/note', { timeout: 20_000 });
    expect(new URL(page.url()).searchParams.get('slug')).toBe(slug);
    const title = page.getByRole('textbox', { name: 'Note title' });
    await expect.poll(() => title.inputValue(), { timeout: 20_000 }).toBe('Held meeting');
  });
});

describe('deep links', () => {
  const slug = slugOf(0xd1);

  async function emitLink(page: Page, link: unknown): Promise<void> {
    await invoke(page, 'plugin:event|emit', { event: 'deep-link://new-url', payload: [link] });
  }

  it.each([
    ['another scheme', `https://evil.example/private/note?slug=${slug}`],
    ['an unknown route', 'harkwell://private/settings'],
    ['a host in place of the route', `harkwell://evil.example/private/note?slug=${slug}`],
    ['a network-path link', `harkwell:////evil.example/private/note?slug=${slug}`],
    ['a link that is not text', 42],
  ])('ignores %s', async (_, link) => {
    const page = await dashboard();
    const ignored = consoleLine(page, 'Ignored a link that names no page of the application.');
    await emitLink(page, link);
    await ignored;
    expect(page.url()).toBe(new URL('/private/dashboard', session.host.url).href);
  });

  it('opens a note from the root of the UI, not relative to the dashboard', async () => {
    const page = await dashboard();
    await existingNote(page, 'Linked meeting', slug);
    await emitLink(page, `harkwell://private/note?slug=${slug}`);
    await page.waitForURL((u) => u.pathname === '/private/note', { timeout: 10_000 });
    expect(new URL(page.url()).searchParams.get('slug')).toBe(slug);
    const title = page.getByRole('textbox', { name: 'Note title' });
    await title.waitFor({ timeout: 10_000 });
    await expect.poll(() => title.inputValue()).toBe('Linked meeting');
  });
});
