// A meeting recorded through the devhost with the real native side: Chromium's fake microphone
// plays a WAV made here, the fixture speech and language models stand in for the downloaded
// ones, and the run is checked in the database and in the files it leaves. The system-audio
// side has no sound server here: its capture ends with an error and the microphone carries
// the meeting.
import { execFileSync } from 'node:child_process';
import { copyFileSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { follow, invoke, openBrowser, seedSignedInSession, select, settingsEnv, startDevhost, type Browser, type Devhost } from '../harness';
import { startFakeServices, type FakeServices } from '../account/fakeServices';

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const buildDir = process.env.HARKWELL_BUILD_DIR ?? resolve(uiDir, '..', 'build');
const fixtures = join(buildDir, 'fixtures');

// The fixture language model's replies: the first turn of a fresh model, and a turn on top of
// the kept conversation.
const FIRST_REPLY = 'Hello from the tiny café model.';
const NO_SPEECH = "No speech was detected in this meeting's recordings, so it has no transcript or summary.";
const NOTHING_RECORDED = 'Nothing was recorded in this meeting.';
const LATER_REPLY = 'Still here, same conversation.';
const PROCESSING = 120_000;

let services: FakeServices;
let host: Devhost;
let work: string;
let speechWav: string;
let silentWav: string;
let localData: string;
const browsers: Browser[] = [];

type Page = Browser['page'];


/** 16-bit mono 48 kHz, as Chromium's fake capture plays it (in a loop). */
function makeWavs(): void {
  const raw = join(work, 'speech-22k.wav');
  execFileSync('espeak-ng', ['-w', raw, 'Good morning everyone. The budget review moves to Thursday, and the launch stays in May.']);
  execFileSync('sox', [raw, '-r', '48000', '-c', '1', '-b', '16', speechWav, 'pad', '0.3', '0.3']);
  execFileSync('sox', ['-n', '-r', '48000', '-c', '1', '-b', '16', silentWav, 'trim', '0', '2']);
}

const fakeMic = (wav: string) => [
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  `--use-file-for-fake-audio-capture=${wav}`,
  '--autoplay-policy=no-user-gesture-required',
];



/** A browser with the fake microphone whose profile holds a signed-in session. */
async function signedInBrowser(wav: string, on: Devhost = host): Promise<Page> {
  const browser = await openBrowser(on, { args: fakeMic(wav) });
  browsers.push(browser);
  const { page } = browser;
  if (process.env.DBG) page.on('console', (m) => console.log('PAGE', m.text().slice(0, 300)));
  await page.goto(on.url);
  await seedSignedInSession(page);
  return page;
}

/** The models of the fixtures, where the page of a devhost on that data folder looks for them. */
function installModels(data: string): void {
  const models = join(data, 'models');
  mkdirSync(models, { recursive: true });
  cpSync(join(fixtures, 'parakeet_ctc'), join(models, 'parakeet'), { recursive: true });
  cpSync(join(fixtures, 'llm', 'qwen'), join(models, 'qwen'), { recursive: true });
}

async function waitForFile(path: string, minBytes: number): Promise<void> {
  await expect
    .poll(() => (existsSync(path) ? statSync(path).size : 0), { timeout: 30_000, interval: 100 })
    .toBeGreaterThan(minBytes);
}

/**
 * Reloads a signed-in page and waits until the start-up's route guard has sent it to the
 * dashboard: a press made before that would be followed by the guard's own navigation.
 */
async function reloadToDashboard(page: Page): Promise<void> {
  const guarded = page.waitForEvent('console', { predicate: (m) => m.text() === '4', timeout: 20_000 });
  await page.reload();
  await guarded;
  await page.waitForURL('**/private/dashboard', { timeout: 20_000 });
}

/** From the dashboard: a new meeting, recorded until the microphone file holds `seconds`. */
async function recordNewNote(page: Page, seconds: number): Promise<string> {
  await page.getByRole('button', { name: 'New Meeting' }).click();
  await page.waitForURL('**/private/note?slug=*', { timeout: 20_000 });
  const slug = new URL(page.url()).searchParams.get('slug')!;
  const stop = page.getByRole('button', { name: 'Stop Recording' });
  await stop.waitFor({ timeout: 20_000 });
  // The microphone's file keeps 32-bit floats at 48 kHz: four bytes a sample.
  await waitForFile(join(localData, 'audio-recordings', `mic-${slug}.wav`), seconds * 48_000 * 4);
  await stop.click();
  return slug;
}

beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'harkwell-note-e2e-'));
  speechWav = join(work, 'speech.wav');
  silentWav = join(work, 'silence.wav');
  makeWavs();
  services = await startFakeServices();
  host = await startDevhost({ env: { ...settingsEnv(services.settings), PULSE_SERVER: 'unix:/nonexistent/pulse' } });

  // The folders come from the running devhost, as the page resolves them.
  const probe = await openBrowser(host);
  await probe.page.goto(host.url);
  localData = await invoke<string>(probe.page, 'plugin:path|resolve_directory', { directory: 15 });
  const resources = await invoke<string>(probe.page, 'plugin:path|resolve_directory', { directory: 11 });
  await probe.close();

  installModels(localData);
  const denoiser = join(resources, 'assets', 'deepfilternet.onnx');
  if (!existsSync(denoiser)) {
    mkdirSync(dirname(denoiser), { recursive: true });
    copyFileSync(join(buildDir, 'assets', 'deepfilternet.onnx'), denoiser);
  }
}, 120_000);

afterAll(async () => {
  for (const b of browsers) await b.close();
  expect(await host?.stop()).toBe(0);
  await services?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

describe('recording a meeting on the note page', () => {
  let page: Page;
  let slug: string;

  it('records, transcribes, summarises and titles the meeting, and keeps only the joined recording', async () => {
    page = await signedInBrowser(speechWav);
    await reloadToDashboard(page);
    slug = await recordNewNote(page, 3);

    // The finished note: summary tab, the player of the joined recording, the transcript tab.
    await page.getByRole('tab', { name: 'Summary' }).waitFor({ timeout: PROCESSING });
    await page.getByTestId('bottom-bar').locator('audio').waitFor({ state: 'attached', timeout: 10_000 });

    const dir = (...p: string[]) => join(localData, ...p);
    const transcript = JSON.parse(readFileSync(dir('transcriptions', `${slug}.json`), 'utf8'));
    expect(transcript.turns.length).toBeGreaterThan(0);
    expect(transcript.turns.every((t: { speaker: string }) => t.speaker === 'User')).toBe(true);
    const said = transcript.turns.map((t: { text: string }) => t.text).join(' ').trim();
    expect(said).toMatch(/^(alpha|bravo|charlie|delta|echo|foxtrot|golf|hotel|india|juliett)\b/);
    expect(readFileSync(dir('notes', `${slug}_summary.md`), 'utf8')).toBe(FIRST_REPLY);
    await page.getByText(FIRST_REPLY).first().waitFor({ timeout: 10_000 });
    expect(statSync(dir('audio-recordings', `${slug}.wav`)).size).toBeGreaterThan(44);
    // The split recordings go after the title, which follows the summary.
    // One after the other: the system-audio file goes a moment after the microphone's.
    const split = () => ['mic', 'sys'].map((kind) => existsSync(dir('audio-recordings', `${kind}-${slug}.wav`)));
    await expect.poll(split, { timeout: 30_000 }).toEqual([false, false]);

    // The title is asked on top of the summary's conversation.
    await expect
      .poll(async () => (await select<{ title: string }>(page, 'SELECT title FROM transcriptions WHERE slug = ?', [slug]))[0]?.title, {
        timeout: 10_000,
      })
      .toBe(LATER_REPLY);

    await page.getByRole('tab', { name: 'Transcript' }).click();
    await page.getByText(said.split(' ')[0]).first().waitFor({ timeout: 10_000 });
  }, PROCESSING + 60_000);

  it('reopens the finished note with its summary and answers a question about it', async () => {
    await follow(page, '/private/dashboard');
    await page.waitForURL('**/private/dashboard', { timeout: 10_000 });
    await follow(page, `/private/note?slug=${slug}`);
    await page.getByRole('tab', { name: 'Summary' }).waitFor({ timeout: 20_000 });
    await page.getByText(FIRST_REPLY).first().waitFor({ timeout: 10_000 });
    await page.getByTestId('bottom-bar').locator('audio').waitFor({ state: 'attached', timeout: 10_000 });
    await expect(page.getByRole('button', { name: 'Stop Recording' }).count()).resolves.toBe(0);

    await page.getByPlaceholder('Ask anything from here...').fill('Who moves the budget review?');
    await page.getByRole('button', { name: 'Send' }).click();
    const chat = page.getByTestId('chat-list');
    await chat.getByText('Who moves the budget review?').waitFor({ timeout: 10_000 });
    // The model was unloaded after processing: the question starts a fresh conversation.
    await chat.getByText(FIRST_REPLY).waitFor({ timeout: 60_000 });

    const file = join(localData, 'notes', `${slug}_chat.json`);
    await expect.poll(() => (existsSync(file) ? readFileSync(file, 'utf8') : ''), { timeout: 10_000 }).toContain(FIRST_REPLY);
    const saved = JSON.parse(readFileSync(file, 'utf8')) as { role: string; text: string }[];
    expect(saved.map((m) => [m.role, m.text])).toEqual([
      ['user', 'Who moves the budget review?'],
      ['assistant', FIRST_REPLY],
    ]);
  }, 120_000);
});

describe('a meeting without speech', () => {
  it('is finished with a summary that says why, is not offered again, and a next meeting can start', async () => {
    const page = await signedInBrowser(silentWav);
    await reloadToDashboard(page);
    const slug = await recordNewNote(page, 2);

    // The page says why where the summary would be, and nowhere else.
    await page.getByRole('tab', { name: 'Summary' }).waitFor({ timeout: PROCESSING });
    await page.getByText(NO_SPEECH).first().waitFor({ timeout: 10_000 });
    expect(readFileSync(join(localData, 'notes', `${slug}_summary.md`), 'utf8')).toBe(NO_SPEECH);
    await expect(page.locator('[data-sonner-toast][data-type="error"]').count()).resolves.toBe(0);
    await expect(page.getByText('Transcribing...').count()).resolves.toBe(0);

    // The recorder and the processing state were released, and the note is done: a next
    // meeting records and ends the same way, and nothing waits to be processed.
    await follow(page, '/private/dashboard');
    await page.waitForURL('**/private/dashboard', { timeout: 10_000 });
    const next = await recordNewNote(page, 1);
    expect(next).not.toBe(slug);
    await page.getByText(NO_SPEECH).first().waitFor({ timeout: PROCESSING });
    await follow(page, '/private/dashboard');
    await page.getByTestId('note-card').first().waitFor({ timeout: 10_000 });
    await expect(page.getByText('Not processed').count()).resolves.toBe(0);
  }, PROCESSING * 2 + 60_000);
});

describe('a meeting without a microphone', () => {
  it('says no microphone was found, and the note says nothing was recorded instead of waiting to be processed', async () => {
    // No fake capture device: the page's request for the microphone finds none.
    const browser = await openBrowser(host, { args: ['--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'] });
    browsers.push(browser);
    const { page } = browser;
    await page.goto(host.url);
    await seedSignedInSession(page);
    await reloadToDashboard(page);
    await page.getByRole('button', { name: 'New Meeting' }).click();
    await page.waitForURL('**/private/note?slug=*', { timeout: 20_000 });
    const slug = new URL(page.url()).searchParams.get('slug')!;

    const toast = page.locator('[data-sonner-toast][data-type="error"]');
    await toast.first().waitFor({ timeout: 20_000 });
    expect(await toast.first().textContent()).toContain('No microphone was found');
    await page.getByText(NOTHING_RECORDED).first().waitFor({ timeout: 10_000 });
    await expect(page.getByText('Transcribing...').count()).resolves.toBe(0);
    await expect(page.getByRole('button', { name: 'Stop Recording' }).count()).resolves.toBe(0);

    // Nothing of the meeting is kept to process: the empty recordings are gone, the summary says why.
    const recording = (kind: string) => join(localData, 'audio-recordings', `${kind}-${slug}.wav`);
    expect([existsSync(recording('mic')), existsSync(recording('sys'))]).toEqual([false, false]);
    expect(readFileSync(join(localData, 'notes', `${slug}_summary.md`), 'utf8')).toBe(NOTHING_RECORDED);

    // Nothing holds the recording any more, and the note does not wait to be processed.
    await follow(page, '/private/dashboard');
    const [{ title }] = await select<{ title: string }>(page, 'SELECT title FROM transcriptions WHERE slug = ?', [slug]);
    const card = page.getByTestId('note-card').filter({ has: page.getByText(title, { exact: true }) });
    await card.locator('[data-slot="badge"]', { hasText: 'Completed' }).waitFor({ timeout: 10_000 });
    await expect(page.getByTestId('live-note-card').count()).resolves.toBe(0);
  }, 60_000);
});

describe('a meeting cut short by quitting', () => {
  it('is listed as not processed after the restart, and processed when its note opens', async () => {
    const home = join(work, 'quit-home');
    mkdirSync(home);
    const env = { ...settingsEnv(services.settings), PULSE_SERVER: 'unix:/nonexistent/pulse' };
    let first: Devhost | null = await startDevhost({ env, home });
    let second: Devhost | null = null;
    try {
      let page = await signedInBrowser(speechWav, first);
      const data = await invoke<string>(page, 'plugin:path|resolve_directory', { directory: 15 });
      installModels(data);
      await reloadToDashboard(page);
      await page.getByRole('button', { name: 'New Meeting' }).click();
      await page.waitForURL('**/private/note?slug=*', { timeout: 20_000 });
      const slug = new URL(page.url()).searchParams.get('slug')!;
      await page.getByRole('button', { name: 'Stop Recording' }).waitFor({ timeout: 20_000 });
      const micFile = join(data, 'audio-recordings', `mic-${slug}.wav`);
      await waitForFile(micFile, 2 * 48_000 * 2);

      // While it records, the live card on the dashboard: its header starts at its left edge
      // (not centred), and 12 px lie between the members label and the time.
      await follow(page, '/private/dashboard');
      const live = page.getByTestId('live-note-card');
      await live.waitFor({ timeout: 10_000 });
      const layout = await live.evaluate((card) => {
        const header = card.querySelector('[data-slot="card-header"]')!.getBoundingClientRect();
        const title = card.querySelector('[data-slot="card-title"]')!.getBoundingClientRect();
        const members = [...card.querySelectorAll('span')].find((e) => /Members?$/.test(e.textContent!.trim()))!;
        const time = [...card.querySelectorAll('span')].find((e) => /[AP]M$/.test(e.textContent!.trim()))!;
        return {
          titleInset: title.left - header.left,
          infoGap: time.getBoundingClientRect().left - members.getBoundingClientRect().right,
        };
      });
      expect(layout).toEqual({ titleInset: 0, infoGap: 12 });

      // Quit during the recording: the files are finalized and the exit is clean.
      const code = await first.stop();
      first = null;
      expect(code).toBe(0);
      expect(statSync(micFile).size).toBeGreaterThan(2 * 48_000 * 2);

      second = await startDevhost({ env, home });
      page = await signedInBrowser(speechWav, second);
      await page.reload();
      await page.waitForURL('**/private/dashboard', { timeout: 20_000 });
      const card = page.getByTestId('note-card').filter({ hasText: 'New Meeting Note #1' });
      await card.locator('[data-slot="badge"]', { hasText: 'Not processed' }).waitFor({ timeout: 20_000 });

      await card.getByRole('button', { name: 'View' }).click();
      await page.getByRole('tab', { name: 'Summary' }).waitFor({ timeout: PROCESSING });
      expect(readFileSync(join(data, 'notes', `${slug}_summary.md`), 'utf8')).toBe(FIRST_REPLY);
      const transcript = JSON.parse(readFileSync(join(data, 'transcriptions', `${slug}.json`), 'utf8'));
      expect(transcript.turns.length).toBeGreaterThan(0);
      expect(statSync(join(data, 'audio-recordings', `${slug}.wav`)).size).toBeGreaterThan(44);
      // The split recordings go once the title has been asked; the run ends after both.
      const sysFile = join(data, 'audio-recordings', `sys-${slug}.wav`);
      await expect.poll(() => existsSync(micFile) || existsSync(sysFile), { timeout: 30_000 }).toBe(false);

      await follow(page, '/private/dashboard');
      await page.getByTestId('note-card').locator('[data-slot="badge"]', { hasText: 'Completed' }).first().waitFor({ timeout: 10_000 });
      await expect(page.getByText('Not processed').count()).resolves.toBe(0);
    } finally {
      await first?.stop();
      if (second) expect(await second.stop()).toBe(0);
      rmSync(home, { recursive: true, force: true });
    }
  }, PROCESSING + 120_000);
});
