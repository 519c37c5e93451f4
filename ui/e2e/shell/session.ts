// What the shell's browser tests share: a devhost wired to the fake hosted services (so no
// page ever reaches out), a signed-in session in web storage, the models folder that lets the
// guard through, and the notes database through the page's own SQL service.
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, expect } from 'vitest';
import { execute, invoke, openBrowser, seedSignedInSession, settingsEnv, startDevhost, type Browser, type Devhost } from '../harness';
import { startFakeServices, type FakeServices } from '../account/fakeServices';

export { execute, follow, invoke, select } from '../harness';

export type Page = Browser['page'];

export interface ShellSession {
  host: Devhost;
  browser: Browser;
  services: FakeServices;
  /** The application's local data folder, as the running devhost resolves it. */
  localData: string;
  /** Console lines of the page, oldest first. */
  console: string[];
}


/** One devhost, its fake services and one browser for the calling test file. */
export function shellSession(options: { browserArgs?: string[] } = {}): ShellSession {
  const session = { console: [] as string[] } as ShellSession;
  beforeAll(async () => {
    session.services = await startFakeServices();
    // The seeded session's calendar token is a valid one: polling reads an empty calendar.
    session.services.provider.validTokens.add('provider-access');
    // No sound server: a note page that starts recording gets no system audio from this machine.
    session.host = await startDevhost({ env: { ...settingsEnv(session.services.settings), PULSE_SERVER: 'unix:/nonexistent/pulse' } });
    session.browser = await openBrowser(session.host, { args: options.browserArgs });
    const { page } = session.browser;
    page.on('console', (m) => session.console.push(m.text()));
    await page.goto(session.host.url);
    session.localData = await invoke<string>(page, 'plugin:path|resolve_directory', { directory: 15 });
  });
  afterAll(async () => {
    await session.browser?.close();
    expect(await session.host?.stop()).toBe(0);
    await session.services?.close();
  });
  return session;
}


export interface SeedNote {
  title: string;
  datetime: string;
  slug: string;
  json_data?: string | null;
}

/** Replaces every note row by `notes` (the table exists once a page has started). */
export async function seedNotes(page: Page, notes: SeedNote[]): Promise<void> {
  await execute(page, 'DELETE FROM transcriptions');
  for (const n of notes) {
    await execute(page, 'INSERT INTO transcriptions (title, datetime, category, slug, json_data) VALUES ($1, $2, $3, $4, $5)', [
      n.title,
      n.datetime,
      'meeting',
      n.slug,
      n.json_data ?? null,
    ]);
  }
}

export const signIn = seedSignedInSession;

export async function signOut(page: Page): Promise<void> {
  await page.evaluate(() => localStorage.clear());
}

/** The two model folders the guard looks for; their content matters only to recording. */
export function installModels(localData: string, present = true): void {
  for (const dir of ['parakeet', 'qwen']) {
    const path = join(localData, 'models', dir);
    if (present) mkdirSync(path, { recursive: true });
    else rmSync(path, { recursive: true, force: true });
  }
}

/** A fresh load of the application from its root, ending on `path`. */
export async function loadApp(session: ShellSession, path: string): Promise<Page> {
  const { page } = session.browser;
  await page.goto(session.host.url);
  await page.waitForURL((u) => u.pathname === path, { timeout: 20_000 });
  return page;
}

export const slugOf = (n: number) => n.toString(16).padStart(64, '0');
