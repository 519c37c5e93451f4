// How a note page opens when the note is not simply new or finished: rejoined while a page since
// left processes it, recorded once but without its notes file, or never started and not savable.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { clickXPath, endSession, INSERT_NOTE_SQL, loadAfresh, notesDb, startSession, viewButton, xText, type Session } from './benchSession';
import { finalized, type Desktop } from './desktop';
import { waitFor, type WebDriver } from './webdriver';

let session: Session | undefined;
let desktop: Desktop;
let win: WebDriver;

const shots = process.env.HARKWELL_WINDOW_SHOTS;
const shot = (name: string) => desktop.keepScreenshot(shots, name);
const PROCESSING = 180_000;

const data = (...p: string[]) => join(desktop.localData, ...p);
const path = async () => new URL(await win.url()).pathname;
const onPath = (p: string, timeoutMs = 20_000) => waitFor(`the page ${p}`, async () => (await path()) === p, timeoutMs);
const summaryTab = () => win.findXPath(`//*[@role='tab'][${xText('Summary')}]`);
const readText = (file: string) => (existsSync(file) && statSync(file).isFile() ? readFileSync(file, 'utf8') : '');

async function backToDashboard(): Promise<void> {
  if ((await path()) === '/private/dashboard') return;
  await clickXPath(win, '//button[@aria-label="Back"]', 'the Back button');
  await onPath('/private/dashboard');
}

beforeAll(async () => {
  session = await startSession();
  ({ desktop, win } = session);
}, 240_000);

afterAll(() => endSession(session));

describe('a note page opened on a note in between', () => {
  it('Stop, then Join at once: the page turns into the finished view without being left', async () => {
    desktop.startMicrophone();
    await clickXPath(win, `//button[${xText('New Meeting')}]`, 'New Meeting');
    await onPath('/private/note');
    const slug = new URL(await win.url()).searchParams.get('slug')!;
    const mic = data('audio-recordings', `mic-${slug}.wav`);
    await waitFor('eight seconds of microphone audio', () => existsSync(mic) && statSync(mic).size > 8 * 48_000 * 4, 60_000, 250);
    await clickXPath(win, `//button[${xText('Stop Recording')}]`, 'Stop Recording');
    desktop.stopMicrophone();
    await backToDashboard();
    await clickXPath(win, `//button[${xText('Join')}]`, 'Join on the live card');
    await onPath('/private/note');
    expect(new URL(await win.url()).searchParams.get('slug')).toBe(slug);
    // The bottom bar stays in place while the page lives: the same element at the end means
    // the page was never left.
    const barText = () => win.execute<string>(`return document.querySelector('[data-testid="bottom-bar"]')?.textContent ?? ''`);
    await waitFor('the processing in the bottom bar', async () => /Transcribing\.\.\.|Summarising/.test(await barText()), 30_000, 100);
    await win.execute(`window.__joinedBar = document.querySelector('[data-testid="bottom-bar"]')`);
    shot('rejoined-processing');

    await waitFor('the Summary tab', summaryTab, PROCESSING, 500);
    const summary = await waitFor('the summary on disk', () => readText(data('notes', `${slug}_summary.md`)), 20_000);
    await win.seeText(summary, 20_000);
    // The player of the joined recording, in the bottom bar.
    await waitFor('the player', () => win.find('[data-testid="bottom-bar"] [data-testid="waveform"]'), 30_000);
    await clickXPath(win, `//*[@role='tab'][${xText('Transcript')}]`, 'the Transcript tab');
    const transcript = JSON.parse(readFileSync(data('transcriptions', `${slug}.json`), 'utf8')) as { turns: { text: string }[] };
    expect(transcript.turns.length).toBeGreaterThan(0);
    await win.seeText(transcript.turns[0].text.trim(), 20_000);
    expect(await win.execute<boolean>('return window.__joinedBar?.isConnected === true')).toBe(true);
    shot('rejoined-finished');
  }, PROCESSING + 120_000);

  it('a recorded meeting whose notes file was never written is processed when opened, not recorded over', async () => {
    const datetime = '2025-02-04 09:30:00';
    const slug = createHash('sha256').update(datetime).digest('hex');
    const mic = data('audio-recordings', `mic-${slug}.wav`);
    const sys = data('audio-recordings', `sys-${slug}.wav`);
    const spoken = join(desktop.root, 'kept.wav');
    for (const [file, text] of [
      [mic, 'Good morning everyone. The budget review moves to Thursday.'],
      [sys, 'Thank you, that sounds right to me.'],
    ]) {
      execFileSync('espeak-ng', ['-w', spoken, text]);
      execFileSync('sox', [spoken, '-t', 'wav', '-e', 'floating-point', '-b', '32', '-r', '48000', '-c', '1', file]);
    }
    const sql = await notesDb(win);
    await sql('execute', INSERT_NOTE_SQL, ['Kept meeting', datetime, 'default', slug, null]);
    await loadAfresh(win, '/private/dashboard');
    await win.seeText('Not processed', 30_000);
    await win.click(await waitFor('the note card', () => win.findXPath(viewButton('Kept meeting')), 30_000));
    await onPath('/private/note');
    await waitFor('the Summary tab', summaryTab, PROCESSING, 500);
    expect(await win.findXPath(`//button[${xText('Stop Recording')}]`)).toBeNull();
    await waitFor('the summary on disk', () => readText(data('notes', `${slug}_summary.md`)) !== '', 20_000);
    const transcript = JSON.parse(readFileSync(data('transcriptions', `${slug}.json`), 'utf8')) as { turns: unknown[] };
    expect(transcript.turns.length).toBeGreaterThan(0);
    // The kept recordings were processed, then removed; the joined one is there.
    await waitFor('the split recordings removed', () => !existsSync(mic) && !existsSync(sys), 20_000);
    expect(finalized(data('audio-recordings', `${slug}.wav`))).toBe(true);
    shot('notes-file-missing-processed');
    await backToDashboard();
    // Leaving wrote the notes file that was missing.
    await waitFor('the notes file', () => existsSync(data('notes', `${slug}_note.md`)), 20_000);
  }, PROCESSING + 60_000);

  it('a meeting that never started and whose note cannot be saved says so until Try again saves it', async () => {
    await backToDashboard();
    // The summary file of every note the next minute could make is a folder: writing it fails.
    const seconds = await win.execute<string[]>(`
      const two = (n) => String(n).padStart(2, '0');
      return Array.from({ length: 60 }, (_, i) => {
        const d = new Date(Date.now() + i * 1000);
        return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
      });`);
    const blockers = seconds.map((s) => data('notes', `${createHash('sha256').update(s).digest('hex')}_summary.md`));
    for (const dir of blockers) mkdirSync(dir, { recursive: true });
    try {
      desktop.removeMicrophone();
      await clickXPath(win, `//button[${xText('New Meeting')}]`, 'New Meeting');
      await onPath('/private/note');
      const slug = new URL(await win.url()).searchParams.get('slug')!;
      const notice = await waitFor('the notice on the page', () => win.find('[data-testid="processing-failure"]'), 30_000);
      const text = await win.text(notice);
      expect(text).toMatch(/^Nothing was recorded in this meeting, and its note could not be saved: .+/);
      // Still there well after a toast would have gone.
      await new Promise((r) => setTimeout(r, 6000));
      expect(await win.find('[data-testid="processing-failure"]')).not.toBeNull();
      shot('unsaved-nothing-recorded');

      rmSync(data('notes', `${slug}_summary.md`), { recursive: true });
      await clickXPath(win, `//*[@data-testid="processing-failure"]//button[${xText('Try again')}]`, 'Try again');
      await win.seeText('Nothing was recorded in this meeting.', 30_000);
      await waitFor('the notice gone', async () => !(await win.find('[data-testid="processing-failure"]')), 30_000);
      expect(readFileSync(data('notes', `${slug}_summary.md`), 'utf8')).toBe('Nothing was recorded in this meeting.');
      shot('unsaved-nothing-recorded-saved');
    } finally {
      for (const dir of blockers) rmSync(dir, { recursive: true, force: true });
    }
  }, 120_000);
});
