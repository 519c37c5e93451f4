// The first-page decision on a fresh load and the deep links of the main window.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { installModels, invoke, loadApp, seedNotes, shellSession, signIn, signOut, slugOf, type Page } from './session';

const session = shellSession();

/** Resolves on the page's next console line that reads exactly `text`. */
const consoleLine = (page: Page, text: string) => page.waitForEvent('console', { predicate: (m) => m.text() === text, timeout: 20_000 });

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

describe('deep links', () => {
  const slug = slugOf(0xd1);

  async function emitLink(page: Page, link: unknown): Promise<void> {
    await invoke(page, 'plugin:event|emit', { event: 'deep-link://new-url', payload: [link] });
  }

  async function dashboard(): Promise<Page> {
    const { page } = session.browser;
    await signIn(page);
    installModels(session.localData);
    // Links are sent once the guard has decided, as a link from outside would come later.
    const decided = consoleLine(page, '4');
    await loadApp(session, '/private/dashboard');
    await decided;
    await page.getByText('Welcome back, Ann').waitFor({ timeout: 10_000 });
    return page;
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
    await seedNotes(page, [{ title: 'Linked meeting', datetime: '2026-03-05 09:00:00', slug }]);
    // A note with its files is an existing note: the page shows it instead of recording.
    mkdirSync(join(session.localData, 'notes'), { recursive: true });
    writeFileSync(join(session.localData, 'notes', `${slug}_note.md`), 'Agenda');
    await emitLink(page, `harkwell://private/note?slug=${slug}`);
    await page.waitForURL((u) => u.pathname === '/private/note', { timeout: 10_000 });
    expect(new URL(page.url()).searchParams.get('slug')).toBe(slug);
    const title = page.getByRole('textbox', { name: 'Note title' });
    await title.waitFor({ timeout: 10_000 });
    await expect.poll(() => title.inputValue()).toBe('Linked meeting');
  });
});
