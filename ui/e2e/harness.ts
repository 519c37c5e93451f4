// Starts harkwell-devhost with a temporary home and drives Debian's Chromium against it.
import { spawn, type ChildProcess } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, expect } from 'vitest';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const buildDir = process.env.HARKWELL_BUILD_DIR ?? resolve(uiDir, '..', 'build');
const chromiumPath = process.env.HARKWELL_CHROMIUM ?? '/usr/bin/chromium';

export interface Devhost {
  url: string;
  token: string;
  home: string;
  stop(): Promise<number | null>;
}

/**
 * `env` adds to (or replaces) the devhost's environment, for settings and helper programs.
 * `home` runs it on a home folder the caller owns and keeps (a restart on the same data);
 * otherwise a temporary one is made and removed at stop.
 */
export async function startDevhost(options: { env?: Record<string, string>; home?: string } = {}): Promise<Devhost> {
  const exe = join(buildDir, 'harkwell-devhost');
  if (!existsSync(exe)) throw new Error(`${exe} is missing: build the native side first (scripts/build)`);
  if (!existsSync(join(uiDir, 'build', 'index.html'))) throw new Error('ui/build is missing: run scripts/build');
  const home = options.home ?? mkdtempSync(join(tmpdir(), 'harkwell-e2e-'));
  const token = randomBytes(24).toString('hex');
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_RUNTIME_DIR: join(home, 'run'),
    ...options.env,
  };
  const child: ChildProcess = spawn(exe, ['--token', token, '--port', '0'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise<string>((ok, fail) => {
    let out = '';
    child.stdout!.on('data', (chunk: Buffer) => {
      out += chunk.toString();
      const m = out.match(/listening on (http:\/\/\S+)/);
      if (m) ok(m[1]);
    });
    child.on('exit', (code) => fail(new Error(`harkwell-devhost ended early with code ${code}`)));
  });
  return {
    url,
    token,
    home,
    async stop() {
      const exited = new Promise<number | null>((ok) => child.once('exit', (code) => ok(code)));
      child.kill('SIGTERM');
      const code = await exited;
      if (!options.home) rmSync(home, { recursive: true, force: true });
      return code;
    },
  };
}

export interface Browser {
  context: BrowserContext;
  page: Page;
  close(): Promise<void>;
}

/** A fresh Chromium profile whose cookie jar holds the devhost's token; `args` adds switches. */
export async function openBrowser(host: Devhost, options: { args?: string[] } = {}): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'harkwell-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...(options.args ?? []),
    ],
  });
  await context.addCookies([{ name: 'harkwell_devhost_token', value: host.token, url: host.url }]);
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export interface DevhostSession {
  host: Devhost;
  browser: Browser;
}

/**
 * One devhost and a browser on it for the calling test file: started before its tests, closed
 * after them, and the devhost must then exit cleanly (code 0).
 */
export function devhostSession(): DevhostSession {
  const session = {} as DevhostSession;
  beforeAll(async () => {
    session.host = await startDevhost();
    session.browser = await openBrowser(session.host);
  });
  afterAll(async () => {
    await session.browser?.close();
    expect(await session.host?.stop()).toBe(0);
  });
  return session;
}

/** Settings as the devhost reads them from its environment (HARKWELL_<KEY>, lists comma-separated). */
export function settingsEnv(settings: Record<string, unknown>): Record<string, string> {
  return Object.fromEntries(
    Object.entries(settings).map(([k, v]) => [`HARKWELL_${k.toUpperCase()}`, Array.isArray(v) ? v.join(',') : String(v)]),
  );
}

/** One native call from the page, as the UI makes it. */
export const invoke = <T>(page: Page, cmd: string, args: Record<string, unknown> = {}) =>
  page.evaluate(([c, a]) => window.__DESKTOP__!.core.invoke(c, a), [cmd, args] as const) as Promise<T>;

async function notesDb(page: Page): Promise<string> {
  return invoke<string>(page, 'plugin:sql|load', { db: 'sqlite:notes.db' });
}

/** Rows of the notes database, through the page's own SQL service. */
export async function select<T>(page: Page, query: string, values: unknown[] = []): Promise<T[]> {
  return invoke<T[]>(page, 'plugin:sql|select', { db: await notesDb(page), query, values });
}

export async function execute(page: Page, query: string, values: unknown[] = []): Promise<void> {
  await invoke(page, 'plugin:sql|execute', { db: await notesDb(page), query, values });
}

/** Writes a signed-in session into the page's web storage; it counts from the next load. */
export async function seedSignedInSession(page: Page, fullName = 'Ann Example'): Promise<void> {
  await page.evaluate((name) => {
    const now = Math.floor(Date.now() / 1000);
    const user = { id: 'user-1', aud: 'authenticated', email: 'ann@example.test', user_metadata: { full_name: name } };
    localStorage.setItem(
      'harkwellAuth',
      JSON.stringify({ access_token: 'hosted-access', token_type: 'bearer', expires_in: 3600, expires_at: now + 3600, refresh_token: 'hosted-refresh', user }),
    );
    localStorage.setItem('REFRESH_KEY', 'provider-refresh');
    localStorage.setItem('ACCESS_KEY', 'provider-access');
    localStorage.setItem('ACCESS_TOKEN_EXPIRE', String(Date.now() + 3_600_000));
  }, fullName);
}

/** Opens a route the way the application's own links do (client-side, no new load). */
export async function follow(page: Page, href: string): Promise<void> {
  await page.evaluate((h) => {
    const a = document.body.appendChild(document.createElement('a'));
    a.href = h;
    a.click();
    a.remove();
  }, href);
}
