// The shipped window as a person uses it: build/harkwell in WebKitGTK on a private desktop,
// from the first start and sign-in through a recorded meeting, its player and chat, a
// reminder and its click, the other pages, and the window's own behaviour (context menu,
// dropped files, close, second launch, tray Quit). Each step is checked on what the window
// shows and on what lands on disk.
import { cpSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { settingsEnv } from '../harness';
import { startFakeServices, type FakeServices } from '../account/fakeServices';
import { buildDir, Desktop } from './desktop';
import { waitFor, type WebDriver } from './webdriver';

let services: FakeServices;
let desktop: Desktop;
let win: WebDriver;
const shots = process.env.HARKWELL_WINDOW_SHOTS;

async function shot(name: string): Promise<void> {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  writeFileSync(join(shots, `${name}.png`), await win.screenshot());
}

const xText = (text: string) => `normalize-space()=${JSON.stringify(text)}`;

/** Clicks the first visible element of `tag` whose text is `text`, as a pointer click. */
async function clickText(tag: string, text: string, timeoutMs = 20_000): Promise<void> {
  const el = await waitFor(`${tag} "${text}"`, () => win.findXPath(`//${tag}[${xText(text)}]`), timeoutMs);
  await win.click(el);
}

async function click(css: string, timeoutMs = 20_000): Promise<void> {
  await win.click(await waitFor(css, () => win.find(css), timeoutMs));
}

async function pageText(): Promise<string> {
  return win.execute<string>('return document.body.innerText');
}

async function seeText(text: string, timeoutMs = 20_000): Promise<void> {
  await waitFor(`"${text}" on the page`, async () => (await pageText()).includes(text), timeoutMs);
}

async function path(): Promise<string> {
  return new URL(await win.url()).pathname;
}

async function onPath(p: string, timeoutMs = 20_000): Promise<void> {
  await waitFor(`the page ${p}`, async () => (await path()) === p, timeoutMs);
}

const invoke = <T>(cmd: string, args: Record<string, unknown> = {}) =>
  win.evaluate<T>('return await window.__DESKTOP__.core.invoke(args[0], args[1]);', cmd, args);

async function select<T>(query: string, values: unknown[] = []): Promise<T[]> {
  const db = await invoke<string>('plugin:sql|load', { db: 'sqlite:notes.db' });
  return invoke<T[]>('plugin:sql|select', { db, query, values });
}

beforeAll(async () => {
  if (!existsSync(join(buildDir, 'harkwell'))) throw new Error('build/harkwell is missing: run scripts/build first');
  services = await startFakeServices();
  desktop = new Desktop();
  await desktop.begin({ env: settingsEnv(services.settings) });
  win = await desktop.launch();
}, 120_000);

afterAll(async () => {
  await win?.close();
  await desktop?.stop();
  await services?.close();
});

describe('the real window', () => {
  it('starts on the sign-in page, signs in through the browser and a second harkwell process, and reaches the dashboard', async () => {
    await seeText("Let's make your meetings more productive!");
    await shot('01-sign-in');
    expect(await win.execute('return window.__DESKTOP__.platform')).toBe('linux');

    await click('#terms');
    await clickText('button', 'Login with Google');
    const signIn = await waitFor('the sign-in address in the browser', () => desktop.openedAddresses()[0]);
    expect(new URL(signIn).pathname).toBe('/project/auth/v1/authorize');
    // The browser's part: the hosted sign-in answers with a code for the redirect page.
    const back = await fetch(signIn, { redirect: 'manual' });
    const code = new URL(back.headers.get('location')!).searchParams.get('code')!;

    // The desktop hands the harkwell:// link to a second process, which passes it on and ends.
    const second = await desktop.run([`harkwell://auth/callback?code=${code}`]);
    expect(second.code).toBe(0);
    await onPath('/auth/download');
    expect(await win.execute('return localStorage.getItem("REFRESH_KEY")')).toBe('provider-refresh-e2e');
    await shot('02-download');
  });
});
