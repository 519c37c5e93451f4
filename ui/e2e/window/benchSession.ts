// What the real-window benchmarks share: a signed-in application with the fixture models in
// place, and notes put straight into its data folder and database.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startFakeServices, type FakeServices } from '../account/fakeServices';
import { buildDir, Desktop } from './desktop';
import { transcriptOf, voices, writeJoinedRecording } from './longMeeting';
import { waitFor, type WebDriver } from './webdriver';

/** A signed-in application on a private desktop, against fake services. */
export interface Session {
  services: FakeServices;
  desktop: Desktop;
  win: WebDriver;
}

/**
 * Starts the fake services (which `prepare` may fill first), a private desktop and the
 * application on it, signed in with the fixture models. What started is ended on a failure.
 */
export async function startSession(prepare?: (services: FakeServices) => void): Promise<Session> {
  const services = await startFakeServices();
  const desktop = new Desktop();
  let win: WebDriver | undefined;
  try {
    prepare?.(services);
    await desktop.begin({ env: { ...settingsEnv(services.settings), ...passedEnv() } });
    win = await desktop.launch();
    await signInWithModels(desktop, win);
    return { services, desktop, win };
  } catch (e) {
    await endSession({ services, desktop, win });
    throw e;
  }
}

export async function endSession(session: Partial<Session> | undefined): Promise<void> {
  await session?.desktop?.end(session.win);
  await session?.services?.close();
}

export const INSERT_NOTE_SQL = `
  INSERT INTO transcriptions (title, datetime, category, slug, json_data)
  VALUES ($1, $2, $3, $4, $5)
`;

/** The fake services' settings as the application's environment. */
export const settingsEnv = (settings: Record<string, unknown>) =>
  Object.fromEntries(Object.entries(settings).map(([k, v]) => [`HARKWELL_${k.toUpperCase()}`, Array.isArray(v) ? v.join(',') : String(v)]));
/**
 * What a benchmark passes on from its own environment to the application: a page folder of
 * one's own (HARKWELL_UI_DIR), the media engine's logs (GST_*) and the web engine's and GL's
 * settings (WEBKIT_*, JSC_*, LP_*, GALLIUM_*, MESA_*) and the C allocator's (GLIBC_TUNABLES).
 */
export function passedEnv(): Record<string, string> {
  const passed = Object.fromEntries(Object.entries(process.env).filter(([k]) => /^(GST_|WEBKIT_|JSC_|LP_|GALLIUM_|MESA_|GLIBC_TUNABLES$)/.test(k))) as Record<string, string>;
  if (process.env.HARKWELL_UI_DIR) passed.HARKWELL_UI_DIR = resolve(process.env.HARKWELL_UI_DIR);
  return passed;
}
export const xText = (text: string) => `normalize-space()=${JSON.stringify(text)}`;
export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
export const mb = (bytes: number) => `${Math.round(bytes / 2 ** 20)} MB`;

export async function clickXPath(win: WebDriver, xpath: string, what: string, timeoutMs = 30_000, everyMs = 50): Promise<void> {
  await waitFor(what, async () => {
    const el = await win.findXPath(xpath);
    if (!el) return false;
    await win.click(el);
    return true;
  }, timeoutMs, everyMs);
}

export const onDashboard = (win: WebDriver, timeoutMs: number) =>
  waitFor('the dashboard', async () => new URL(await win.url()).pathname === '/private/dashboard', timeoutMs);

/** Signs in through the fake services and the harkwell:// callback, and installs the fixture models. */
export async function signInWithModels(desktop: Desktop, win: WebDriver, everyMs = 50): Promise<void> {
  await win.seeText("Let's make your meetings more productive!", 60_000);
  await waitFor('the terms box', async () => {
    const el = await win.find('#terms');
    if (el) await win.click(el);
    return Boolean(el);
  });
  await clickXPath(win, `//button[${xText('Login with Google')}]`, 'Login with Google', 30_000, everyMs);
  const signInUrl = await waitFor('the sign-in address', () => desktop.openedAddresses()[0]);
  const back = await fetch(signInUrl, { redirect: 'manual' });
  const code = new URL(back.headers.get('location')!).searchParams.get('code')!;
  await desktop.run([`harkwell://auth/callback?code=${code}`]);
  await waitFor('the download page', async () => new URL(await win.url()).pathname === '/auth/download', 30_000);
  // The fixture models stand in for the downloaded ones; the page then goes to the dashboard.
  const models = join(desktop.localData, 'models');
  mkdirSync(models, { recursive: true });
  execFileSync('cp', ['-r', join(buildDir, 'fixtures', 'parakeet_ctc'), join(models, 'parakeet')]);
  execFileSync('cp', ['-r', join(buildDir, 'fixtures', 'llm', 'qwen'), join(models, 'qwen')]);
  await win.execute("location.assign('/')");
  await onDashboard(win, 60_000);
}

/** Loads `path` afresh and waits for the new document, as the old one may already show that path. */
export async function loadAfresh(win: WebDriver, path: string, timeoutMs = 30_000): Promise<void> {
  await win.execute('window.__left = true; location.assign(arguments[0])', path);
  await waitFor(`${path} loaded afresh`, async () => !(await win.execute<boolean>('return window.__left === true')) && new URL(await win.url()).pathname === path, timeoutMs);
}

/** Runs a query on the notes database through the page's SQL plugin. */
export async function notesDb(win: WebDriver): Promise<<T>(cmd: 'execute' | 'select', query: string, values: unknown[]) => Promise<T>> {
  const db = await win.evaluate<string>("return await window.__DESKTOP__.core.invoke('plugin:sql|load', { db: 'sqlite:notes.db' });");
  return (cmd, query, values) => win.evaluate('return await window.__DESKTOP__.core.invoke(args[0], args[1]);', `plugin:sql|${cmd}`, { db, query, values });
}

export interface FinishedNote {
  hours: number;
  title: string;
  slug: string;
  turns: number;
}

/** A finished note for each length (hours) with its joined recording and a transcript of `turnsPerHour`; then the dashboard. */
export async function addFinishedNotes(desktop: Desktop, win: WebDriver, lengths: number[], turnsPerHour: number): Promise<FinishedNote[]> {
  const voice = voices(desktop.root);
  const notes: FinishedNote[] = [];
  for (const [i, hours] of lengths.entries()) {
    const datetime = `2025-01-0${1 + i} 09:00:00`;
    const slug = createHash('sha256').update(datetime).digest('hex');
    const title = `Meeting of ${hours} hours`;
    const turns = Math.round(turnsPerHour * hours);
    const data = (...p: string[]) => join(desktop.localData, ...p);
    writeJoinedRecording(voice, data('audio-recordings', `${slug}.wav`), hours * 3600);
    writeFileSync(data('transcriptions', `${slug}.json`), JSON.stringify(transcriptOf(turns, hours * 3600)));
    writeFileSync(data('notes', `${slug}_summary.md`), `## Summary\n- a meeting of ${hours} hours`);
    writeFileSync(data('notes', `${slug}_note.md`), '<p>Notes</p>');
    writeFileSync(data('notes', `${slug}_chat.json`), '');
    const sql = await notesDb(win);
    await sql('execute', INSERT_NOTE_SQL, [title, datetime, 'default', slug, null]);
    notes.push({ hours, title, slug, turns });
  }
  await loadAfresh(win, '/private/dashboard');
  return notes;
}

/** The View button on the dashboard's card that shows `text`. */
export const viewButton = (text: string) => `//*[${xText(text)}]/ancestor::*[.//button[${xText('View')}]][1]//button[${xText('View')}]`;

/**
 * Keeps the test desktop's speakers as prompt as a sound card's: an idle null sink renders in
 * blocks of up to two seconds, and a stream that starts then is placed that late. A silent
 * stream of short blocks, until it is killed.
 */
export function keepSpeakersPrompt(desktop: Desktop): ChildProcess {
  const silence = ['--playback', '--device=speakers', '--latency-msec=10', '--raw', '--format=s16le', '--rate=48000', '--channels=1', '/dev/zero'];
  return spawn('pacat', silence, { env: desktop.env, stdio: 'ignore' });
}

/**
 * A benchmark's run: the fake services and a private desktop, the application signed in with
 * finished notes of `hours` (`turnsPerHour` turns an hour), for `bench`; `promptSpeakers` keeps
 * the speakers prompt meanwhile. Everything ends afterwards; a failure is printed and ends the
 * process with 1.
 */
export function runBench(
  options: { hours: number[]; turnsPerHour: number; promptSpeakers?: boolean },
  bench: (desktop: Desktop, win: WebDriver, notes: FinishedNote[]) => Promise<void>,
): void {
  const run = async () => {
    const services = await startFakeServices();
    const desktop = new Desktop();
    let win: WebDriver | undefined;
    let awake: ChildProcess | undefined;
    try {
      await desktop.begin({ env: { ...settingsEnv(services.settings), ...passedEnv() } });
      if (options.promptSpeakers) awake = keepSpeakersPrompt(desktop);
      win = await desktop.launch();
      await signInWithModels(desktop, win);
      await bench(desktop, win, await addFinishedNotes(desktop, win, options.hours, options.turnsPerHour));
    } finally {
      awake?.kill('SIGTERM');
      await desktop.end(win);
      await services.close();
    }
  };
  run().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
