// The shipped window as a person uses it: build/harkwell in WebKitGTK on a private desktop,
// from the first start and sign-in through a recorded meeting, its player and chat, a
// reminder and its click, the other pages, and the window's own behaviour (context menu,
// dropped files, close, second launch, tray Quit). Each step is checked on what the window
// shows and on what lands on disk.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { settingsEnv } from '../harness';
import { startFakeServices, type FakeServices } from '../account/fakeServices';
import { makeSelfSigned, type SelfSigned } from '../account/selfSigned';
import { buildDir, Desktop, finalized } from './desktop';
import { listen, voices, writeSplitRecordings } from './longMeeting';
import { expectedCards, WALK_TRANSCRIPT, type Walk } from '../note/transcriptWalk';
import { waitFor, type WebDriver } from './webdriver';

let services: FakeServices;
let bucket: FakeServices;
let tls: SelfSigned;
let slug = '';
// The fixture language model's replies: the first turn of a fresh model, and a turn on top of
// the kept conversation.
const FIRST_REPLY = 'Hello from the tiny café model.';
const LATER_REPLY = 'Still here, same conversation.';
const PROCESSING = 180_000;
// Processing a meeting of half an hour on this machine.
const LONG_PROCESSING = 900_000;
let desktop: Desktop;
let win: WebDriver;
const shots = process.env.HARKWELL_WINDOW_SHOTS;

/** Keeps what the window shows, when asked to; a screenshot that cannot be taken fails no step. */
async function shot(name: string): Promise<void> {
  desktop.keepScreenshot(shots, name);
}

const xText = (text: string) => `normalize-space()=${JSON.stringify(text)}`;

/** Clicks the first visible element of `tag` whose text is `text`, as a pointer click. */
async function clickText(tag: string, text: string, timeoutMs = 20_000): Promise<void> {
  await waitFor(`a click on ${tag} "${text}"`, async () => {
    const el = await win.findXPath(`//${tag}[${xText(text)}]`);
    if (!el) return false;
    await win.click(el);
    return true;
  }, timeoutMs);
}

/** Clicks the first element matching `css`, once it is there and can take the click. */
async function click(css: string, timeoutMs = 20_000): Promise<void> {
  await waitFor(`a click on ${css}`, async () => {
    const el = await win.find(css);
    if (!el) return false;
    await win.click(el);
    return true;
  }, timeoutMs);
}

const seeText = (text: string, timeoutMs?: number) => win.seeText(text, timeoutMs);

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

/** Seconds of audio in a finished WAV file (its fmt and data chunks). */
function wavSeconds(file: string): number {
  const b = readFileSync(file);
  let at = 12;
  let rate = 0;
  let blockAlign = 0;
  while (at + 8 <= b.length) {
    const id = b.toString('ascii', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      rate = b.readUInt32LE(at + 12);
      blockAlign = b.readUInt16LE(at + 20);
    }
    if (id === 'data') return size / (rate * blockAlign);
    at += 8 + size + (size & 1);
  }
  throw new Error(`${file} has no data chunk`);
}

const recordings = (slug: string) => ({
  mic: join(desktop.localData, 'audio-recordings', `mic-${slug}.wav`),
  sys: join(desktop.localData, 'audio-recordings', `sys-${slug}.wav`),
  merged: join(desktop.localData, 'audio-recordings', `${slug}.wav`),
});

/** Starts a meeting with New Meeting: on its note page, recording, with the files it records. */
async function startMeeting(): Promise<{ meeting: string; files: ReturnType<typeof recordings> }> {
  await clickText('button', 'New Meeting');
  await onPath('/private/note');
  const meeting = new URL(await win.url()).searchParams.get('slug')!;
  await waitFor('Stop Recording', () => win.findXPath(`//button[${xText('Stop Recording')}]`), 30_000);
  return { meeting, files: recordings(meeting) };
}

/** The View button of the dashboard card that says "Not processed". */
const unprocessedView = `//*[${xText('Not processed')}]/ancestor::*[.//button[${xText('View')}]][1]//button[${xText('View')}]`;

/** Opens the dashboard's unprocessed note, which starts its processing. */
async function openUnprocessedNote(): Promise<void> {
  await waitFor('the View button of the unprocessed note', async () => {
    const el = await win.findXPath(unprocessedView);
    if (!el) return false;
    await win.click(el);
    return true;
  }, 20_000);
  await onPath('/private/note');
}

/**
 * Opens the unprocessed note `slug` from the dashboard and waits for the processing a Stop
 * starts: transcript, summary and title, the joined recording in place of the split ones.
 */
async function processFromDashboard(noteSlug: string): Promise<void> {
  await onPath('/private/dashboard', 30_000);
  await seeText('Not processed', 30_000);
  const before = (await select<{ title: string }>('SELECT title FROM transcriptions WHERE slug = ?', [noteSlug]))[0]?.title;
  await openUnprocessedNote();
  expect(new URL(await win.url()).searchParams.get('slug')).toBe(noteSlug);
  await waitFor('the Summary tab', () => win.findXPath(`//*[@role='tab'][${xText('Summary')}]`), PROCESSING, 500);
  const dir = (...p: string[]) => join(desktop.localData, ...p);
  const transcript = JSON.parse(readFileSync(dir('transcriptions', `${noteSlug}.json`), 'utf8'));
  expect(transcript.turns.length).toBeGreaterThan(0);
  const summaryFile = dir('notes', `${noteSlug}_summary.md`);
  const summary = await waitFor('the summary on disk', () => (existsSync(summaryFile) ? readFileSync(summaryFile, 'utf8') : ''), 20_000);
  expect([FIRST_REPLY, LATER_REPLY]).toContain(summary);
  await seeText(summary, 20_000);
  await waitFor('the title', async () => {
    const title = (await select<{ title: string }>('SELECT title FROM transcriptions WHERE slug = ?', [noteSlug]))[0]?.title;
    return title !== before && [FIRST_REPLY, LATER_REPLY].includes(title);
  }, 20_000);
  const files = recordings(noteSlug);
  await waitFor('the split recordings removed', () => !existsSync(files.mic) && !existsSync(files.sys), 20_000);
  expect(finalized(files.merged)).toBe(true);
  expect(wavSeconds(files.merged)).toBeGreaterThan(1);
}

/** Whether the recordings' server refuses a request that names it by another host name. */
function hostRefused(url: URL): Promise<boolean> {
  return new Promise((ok, fail) => {
    const req = httpRequest({ host: '127.0.0.1', port: url.port, path: url.pathname, headers: { Host: `rebound.example:${url.port}` } }, (res) => {
      res.resume();
      ok((res.statusCode ?? 0) >= 400);
    });
    req.on('error', fail);
    req.end();
  });
}

/** Seconds as the transcript cards write them: whole minutes, a colon, two-digit seconds. */
const formatClock = (s: number) => `${Math.floor(s / 60)}:${String(Math.floor(s % 60)).padStart(2, '0')}`;

/** "mm:ss" (or "h:mm:ss") in seconds. */
const clock = (text: string) => text.split(':').reduce((acc, part) => acc * 60 + Number(part), 0);

beforeAll(async () => {
  if (!existsSync(join(buildDir, 'harkwell'))) throw new Error('build/harkwell is missing: run scripts/build first');
  services = await startFakeServices();
  // The model bucket is https only: it answers with a certificate the application trusts
  // through CURL_CA_BUNDLE. It serves the fixture models, zipped.
  tls = makeSelfSigned();
  bucket = await startFakeServices({ tls });
  const zip = (dir: string) => execFileSync('zip', ['-q', '-j', '-', ...readdirSync(dir).map((f) => join(dir, f))], { maxBuffer: 64 << 20 });
  bucket.bucket.set('parakeet.zip', { body: zip(join(buildDir, 'fixtures', 'parakeet_ctc')) });
  bucket.bucket.set('qwen.zip', { body: zip(join(buildDir, 'fixtures', 'llm', 'qwen')) });
  desktop = new Desktop();
  await desktop.begin({
    env: {
      ...settingsEnv({ ...services.settings, model_bucket_url: bucket.settings.model_bucket_url }),
      CURL_CA_BUNDLE: tls.certFile,
    },
  });
  win = await desktop.launch();
}, 120_000);

// What the window showed when a step failed.
afterEach(async (ctx) => {
  if (ctx.task.result?.state !== 'fail' || !shots) return;
  mkdirSync(shots, { recursive: true });
  const name = `failed-${ctx.task.name.slice(0, 40).replace(/\W+/g, '-')}`;
  writeFileSync(join(shots, `${name}-stacks.txt`), desktop.stacks());
  writeFileSync(join(shots, `${name}-output.txt`), desktop.output);
  await shot(name).catch(() => {});
});

afterAll(async () => {
  await desktop?.end(win);
  await services?.close();
  await bucket?.close();
  tls?.remove();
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

  it('downloads both models from the bucket on the download page, then continues to the dashboard', async () => {
    await seeText('Download required');
    await clickText('button', 'Download Now');
    await seeText('All downloads completed!', 60_000);
    await shot('03-downloaded');
    const models = join(desktop.localData, 'models');
    expect(readdirSync(models).sort()).toEqual(['parakeet', 'qwen']);
    for (const [folder, source] of [['parakeet', join(buildDir, 'fixtures', 'parakeet_ctc')], ['qwen', join(buildDir, 'fixtures', 'llm', 'qwen')]]) {
      for (const name of readdirSync(source)) {
        expect(readFileSync(join(models, folder, name)).equals(readFileSync(join(source, name))), `${folder}/${name}`).toBe(true);
      }
    }
    await clickText('button', 'Continue');
    await onPath('/private/dashboard');
    await seeText('New Meeting');
    await shot('04-dashboard');
  });

  it('records a new meeting from the microphone: the level bars move and typed notes are saved', async () => {
    desktop.startMicrophone();
    await clickText('button', 'New Meeting');
    await onPath('/private/note');
    slug = new URL(await win.url()).searchParams.get('slug')!;
    expect(slug).toBeTruthy();
    await waitFor('Stop Recording', () => win.findXPath(`//button[${xText('Stop Recording')}]`), 30_000);

    // The bars are drawn on a canvas: the painted height of its columns changes with the voice.
    const heights: number[] = [];
    for (let i = 0; i < 12; i++) {
      heights.push(
        await win.execute<number>(`
          const c = document.querySelector('[data-testid="bottom-bar"] canvas') || document.querySelector('canvas');
          if (!c || !c.width) return -1;
          const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          let painted = 0;
          for (let i = 3; i < d.length; i += 4) if (d[i] > 0) painted++;
          return painted;`),
      );
      await new Promise((r) => setTimeout(r, 250));
    }
    expect(Math.min(...heights)).toBeGreaterThanOrEqual(0);
    expect(new Set(heights).size, `painted areas ${heights}`).toBeGreaterThan(2);
    await shot('05-recording');

    const editor = await waitFor('the note editor', () => win.find('.tiptap'));
    await win.click(editor);
    await win.type(editor, 'Budget review moves to Thursday');
    const noteFile = join(desktop.localData, 'notes', `${slug}_note.md`);
    await waitFor('the typed note on disk', () => existsSync(noteFile) && readFileSync(noteFile, 'utf8').includes('Budget review moves to Thursday'), 20_000);

    // About ten seconds of meeting in the microphone's file.
    const mic = join(desktop.localData, 'audio-recordings', `mic-${slug}.wav`);
    await waitFor('ten seconds of microphone audio', () => existsSync(mic) && statSync(mic).size > 10 * 48_000 * 4, 60_000, 500);
  }, 120_000);

  it('stops: transcript, summary and title arrive, and the player plays the joined recording and seeks', async () => {
    await clickText('button', 'Stop Recording');
    desktop.stopMicrophone();
    let outputStarted = () => {};
    const beforePlay = listen(desktop.env, 0, { until: new Promise<void>((ok) => (outputStarted = ok)) }).heard;
    await waitFor('the Summary tab', () => win.findXPath(`//*[@role='tab'][${xText('Summary')}]`), PROCESSING, 500);
    await seeText(FIRST_REPLY, 20_000);
    const dir = (...p: string[]) => join(desktop.localData, ...p);
    const transcript = JSON.parse(readFileSync(dir('transcriptions', `${slug}.json`), 'utf8'));
    expect(transcript.turns.length).toBeGreaterThan(0);
    expect(readFileSync(dir('notes', `${slug}_summary.md`), 'utf8')).toBe(FIRST_REPLY);
    await waitFor('the title', async () => (await select<{ title: string }>('SELECT title FROM transcriptions WHERE slug = ?', [slug]))[0]?.title === LATER_REPLY, 20_000);
    const merged = dir('audio-recordings', `${slug}.wav`);
    expect(existsSync(dir('audio-recordings', `mic-${slug}.wav`))).toBe(false);

    // The player: its duration is the joined file's, Play advances the clock, sound reaches the speakers.
    const seconds = wavSeconds(merged);
    expect(seconds).toBeGreaterThan(8);
    const times = async () => (await win.execute<string[]>(`return [...document.querySelectorAll('[data-testid="bottom-bar"] span.tabular-nums')].map((s) => s.textContent.trim())`));
    await waitFor('the player duration', async () => ((await times())[1] ?? '00:00') !== '00:00', 30_000);
    await shot('06-finished');
    const [, shown] = await times();
    expect(Math.abs(clock(shown) - seconds), `shown ${shown} for ${seconds} s`).toBeLessThanOrEqual(1);
    // Once loaded, the player has started its output unheard, and is paused again at the start
    // (so that Play sounds at once).
    const started = `const a = [...document.querySelectorAll('[data-testid="waveform"] *')].map((e) => e.shadowRoot?.querySelector('audio')).find(Boolean);
      return !!a && a.played.length > 0 && a.paused && !a.muted;`;
    await waitFor('the output started', () => win.execute<boolean>(started), 20_000);
    // The player sits ready some seconds: Play then sounds at once, not as late as it sat.
    await new Promise((r) => setTimeout(r, 6000));
    outputStarted();
    expect((await beforePlay).peak, 'heard before Play').toBeLessThan(0.01);
    expect(clock((await times())[0])).toBe(0);
    await click('button[aria-label="Play"]');
    await waitFor('the clock to advance', async () => clock((await times())[0]) >= 1, 2500);
    const heard = await listen(desktop.env, 2).heard;
    expect(heard.bytes).toBeGreaterThan(16_000);
    expect(heard.peak).toBeGreaterThan(0.01);
    await click('button[aria-label="Pause"]');
    // Play again after a pause of some seconds sounds, and moves the clock on, at once (not as
    // late as the player sat paused).
    await new Promise((r) => setTimeout(r, 6000));
    const pausedAt = clock((await times())[0]);
    const resumed = listen(desktop.env, 2);
    await resumed.ready;
    await click('button[aria-label="Play"]');
    await waitFor('the clock to move on after the pause', async () => clock((await times())[0]) >= pausedAt + 1, 2000);
    expect((await resumed.heard).peak, 'heard after the pause').toBeGreaterThan(0.01);
    await click('button[aria-label="Pause"]');

    // The player streams from the application's loopback server: byte ranges of the note's
    // recording, and nothing without the run's token, from another host name, or of another file.
    const url = new URL(await invoke<string>('get_recording_url', { filepath: merged }));
    const playing = await win.execute<string>(`return [...document.querySelectorAll('[data-testid="waveform"] *')].map((e) => e.shadowRoot?.querySelector('audio')?.currentSrc).find(Boolean) ?? ''`);
    expect(playing).toBe(url.href);
    expect(url.hostname).toBe('127.0.0.1');
    const [, token, name] = url.pathname.split('/');
    expect(token).toMatch(/^[0-9a-f]{64}$/);
    expect(name).toBe(`${slug}.wav`);
    const ranged = await fetch(url, { headers: { Range: 'bytes=1000-1015' } });
    expect(ranged.status).toBe(206);
    expect(ranged.headers.get('Content-Range')).toBe(`bytes 1000-1015/${statSync(merged).size}`);
    expect([...new Uint8Array(await ranged.arrayBuffer())]).toEqual([...readFileSync(merged).subarray(1000, 1016)]);
    for (const other of [`/${'0'.repeat(64)}/${name}`, `/${name}`, `/${token}/mic-${slug}.wav`, `/${token}/../../config/com.olvenmark.harkwell/notes.db`]) {
      expect((await fetch(new URL(other, url.origin))).status, other).toBeGreaterThanOrEqual(400);
    }
    expect(await hostRefused(url)).toBe(true);
    await expect(invoke('get_recording_url', { filepath: join(desktop.localData, 'notes', `${slug}_summary.md`) })).rejects.toThrow(/forbidden path/);

    // A click in the middle of the waveform seeks there.
    await click('[data-testid="waveform"]');
    await waitFor('the seek', async () => Math.abs(clock((await times())[0]) - seconds / 2) <= 2, 10_000);
  }, PROCESSING + 60_000);

  it('answers a chat question, and the note reopens with its summary', async () => {
    const input = await waitFor('the chat input', () => win.find('[data-testid="chat-input"] textarea'));
    await win.clear(input);
    await win.type(input, 'Who moves the budget review?');
    await click('button[aria-label="Send"]');
    const chatFile = join(desktop.localData, 'notes', `${slug}_chat.json`);
    await waitFor('the answer on disk', () => existsSync(chatFile) && readFileSync(chatFile, 'utf8').includes('"assistant"'), 90_000, 500);
    const saved = JSON.parse(readFileSync(chatFile, 'utf8')) as { role: string; text: string }[];
    expect(saved.map((m) => m.role)).toEqual(['user', 'assistant']);
    expect(saved[0].text).toBe('Who moves the budget review?');
    const chat = await win.find('[data-testid="chat-list"]');
    await waitFor('the answer in the chat', async () => (await win.text(chat!)).includes(saved[1].text), 20_000);

    await click('button[aria-label="Back"]');
    await onPath('/private/dashboard');
    await clickText('button', 'View');
    await onPath('/private/note');
    await seeText(FIRST_REPLY);
    await shot('07-reopened');
  }, 150_000);

  it('shows a calendar meeting two minutes ahead as a desktop notification, and a click on it opens the meeting and creates its note', async () => {
    const start = new Date(Date.now() + 75_000);
    const link = 'https://meet.google.com/abc-defg-hij';
    services.provider.events = [
      { id: 'standup', summary: 'Team standup', start: { dateTime: start.toISOString() }, end: { dateTime: new Date(start.getTime() + 900_000).toISOString() }, hangoutLink: link },
    ];
    // A fresh start of the page reads the calendar at once (the next poll is minutes away).
    await win.execute('location.reload()');
    await onPath('/private/dashboard');
    const reminder = await waitFor('the reminder at the notification server', () => desktop.standins.notifications.find((n) => n.summary === 'Meeting is live in 1 min!'), 60_000, 500);
    expect(reminder.body).toBe('Title: Team standup');
    expect(reminder.app).toBe('Harkwell');
    expect(reminder.actions).toContain('default');

    const before = await select<{ slug: string }>('SELECT slug FROM transcriptions');
    // This meeting is cut short by the Quit at the end: it needs speech to be recovered later.
    desktop.startMicrophone();
    await desktop.standins.invokeAction(reminder.id, 'default');
    await waitFor('the meeting opened in the browser', () => desktop.openedAddresses().includes(link), 20_000);
    await onPath('/private/note', 30_000);
    const meetingSlug = new URL(await win.url()).searchParams.get('slug')!;
    const after = await select<{ slug: string; title: string }>('SELECT slug, title FROM transcriptions');
    expect(after.length).toBe(before.length + 1);
    expect(after.map((r) => r.slug)).toContain(meetingSlug);
    await waitFor('Stop Recording', () => win.findXPath(`//button[${xText('Stop Recording')}]`), 30_000);
    await shot('08-reminder-note');
    slug = meetingSlug;
  }, 150_000);

  it('offers no navigation in the context menu, while editable fields keep Cut', async () => {
    const wid = desktop.x('xdotool', ['search', '--onlyvisible', '--name', '^Harkwell$']).trim().split('\n')[0];
    await win.execute('window.__sameDocument = true');
    const before = await win.url();
    // A right-click on the page, then the keys a person uses to pick the first offered item.
    desktop.x('xdotool', ['mousemove', '--window', wid, '500', '400', 'click', '3']);
    await new Promise((r) => setTimeout(r, 800));
    desktop.x('xdotool', ['key', 'Down', 'Return']);
    await new Promise((r) => setTimeout(r, 1500));
    desktop.x('xdotool', ['key', 'Escape']);
    expect(await win.execute('return window.__sameDocument === true')).toBe(true);
    expect(await win.url()).toBe(before);

    // In a text field the first item is Cut: the selected text goes.
    await win.execute(`
      const t = document.body.appendChild(document.createElement('textarea'));
      t.id = 'menu-probe'; t.value = 'cut me';
      Object.assign(t.style, { position: 'fixed', left: '300px', top: '300px', width: '200px', height: '60px', zIndex: 9999 });
      t.focus(); t.select();`);
    desktop.x('xdotool', ['mousemove', '--window', wid, '400', '330', 'click', '3']);
    await new Promise((r) => setTimeout(r, 800));
    desktop.x('xdotool', ['key', 'Down', 'Return']);
    await waitFor('Cut from the context menu', async () => (await win.execute<string>("return document.getElementById('menu-probe').value")) === '', 5_000);
    await win.execute("document.getElementById('menu-probe').remove()");
  });

  it('never lets another address replace the page: files, web pages and new windows are refused', async () => {
    await win.execute('window.__sameDocument = true');
    const dropped = join(desktop.root, 'dropped.txt');
    writeFileSync(dropped, 'a dropped file');
    // Links and scripts that try to replace the page.
    const before = await win.url();
    for (const target of [`file://${dropped}`, 'https://example.invalid/', 'data:text/html,<p>replaced</p>']) {
      await win.execute('location.href = arguments[0]', target);
      await new Promise((r) => setTimeout(r, 1000));
      expect(await win.execute('return window.__sameDocument === true'), target).toBe(true);
      expect(await win.url()).toBe(before);
    }
    await win.execute("window.open('https://example.invalid/popup')");
    await new Promise((r) => setTimeout(r, 1000));
    expect(await win.url()).toBe(before);
    expect(desktop.output).toContain('refused navigation to a https: address');
  });

  it('keeps the settings dialog, launch at login and the calendar page working', async () => {
    await click('button[aria-label="Back"]').catch(() => {});
    await click('button[aria-label="Account menu"]');
    await clickText('*[@role="menuitem"]', 'Settings').catch(() => clickText('div', 'Settings'));
    await seeText('Open Harkwell when you log in');
    await shot('09-settings');
    await click('button[aria-label="Open Harkwell when you log in"]');
    const autostart = join(desktop.home, 'config', 'autostart');
    // The entry is written through a hidden temporary file, renamed into place.
    const entries = () => (existsSync(autostart) ? readdirSync(autostart).filter((f) => !f.startsWith('.')) : []);
    await waitFor('the autostart entry', () => entries().length === 1, 10_000);
    const entry = readFileSync(join(autostart, entries()[0]), 'utf8');
    expect(entry).toContain('[Desktop Entry]');
    expect(entry).toContain('harkwell');
    await click('button[aria-label="Close settings"]');

    await click('button[aria-label="Calendar"], a[aria-label="Calendar"]');
    await onPath('/private/calendar');
    // A short meeting's block is too small to show its title: its text is read from the block.
    await waitFor('the meeting on the calendar', async () =>
      (await win.execute<string[]>(`return [...document.querySelectorAll('[data-testid="event-block"]')].map((e) => e.textContent)`)).some((t) => t.includes('Team standup')),
    );
    await shot('10-calendar');
  });

  it('hides on close, shows again on a second launch, and Quit in the tray ends it with the recording finalized', async () => {
    const visible = () => {
      try {
        return desktop.x('xdotool', ['search', '--onlyvisible', '--name', '^Harkwell$']).trim() !== '';
      } catch {
        return false;
      }
    };
    expect(visible()).toBe(true);
    desktop.x('wmctrl', ['-c', 'Harkwell']);
    await waitFor('the window to hide', () => !visible(), 30_000);
    expect(desktop.harkwellProcesses()).toHaveLength(1);

    const second = await desktop.run([]);
    expect(second.code).toBe(0);
    await waitFor('the window to show again', () => visible(), 10_000);

    // The tray, as the StatusNotifier host sees it.
    const tray = await desktop.standins.tray();
    // One icon, registered once, although the page was loaded again since (its fresh menu works below).
    expect(tray.items, JSON.stringify(tray)).toHaveLength(1);
    expect(tray.title).toBe('Harkwell');
    expect(tray.menu!.map((e) => e.label.replace(/_/g, ''))).toContain('Quit');

    const { mic, sys } = recordings(slug);
    expect(existsSync(mic)).toBe(true);
    await desktop.standins.clickTray('Quit');
    await waitFor('the application to end', () => desktop.harkwellPids().length === 0, 30_000);
    // Finalized: the RIFF and data sizes agree with the files.
    for (const file of [mic, sys]) {
      expect(finalized(file), file).toBe(true);
      expect(wavSeconds(file)).toBeGreaterThan(0);
    }
  }, 120_000);

  it('starts again after the Quit: the cut-short meeting is "Not processed" until its page processes it', async () => {
    await win.close();
    win = await desktop.launch();
    await onPath('/private/dashboard', 60_000);
    await shot('11-not-processed');
    // Only the meeting the Quit cut short waits; the one stopped earlier is done.
    await seeText('Not processed', 30_000);
    await seeText('Completed');
    const badges = await win.execute<string[]>(`return [...document.querySelectorAll('*')].filter((e) => e.children.length === 0 && /^(Completed|Not processed)$/.test(e.textContent.trim())).map((e) => e.textContent.trim())`);
    expect(badges.filter((b) => b === 'Not processed')).toHaveLength(1);
    await processFromDashboard(slug);
    await shot('12-recovered');
  }, PROCESSING + 90_000);

  it('finalizes both recordings when the page reloads during a meeting, which then waits "Not processed" and is processed when opened', async () => {
    await click('button[aria-label="Back"]');
    await onPath('/private/dashboard');
    const { meeting, files } = await startMeeting();
    await waitFor('four seconds of microphone audio', () => existsSync(files.mic) && statSync(files.mic).size > 4 * 48_000 * 4, 60_000, 500);
    // The meeting goes on on the dashboard (the system audio; the microphone belongs to the
    // note page); the page is loaded again from there.
    await click('button[aria-label="Back"]');
    await onPath('/private/dashboard');
    const grown = statSync(files.sys).size;
    await waitFor('the system-audio file to keep growing', () => statSync(files.sys).size > grown, 10_000);
    await win.execute('location.reload()');
    await waitFor('both recordings finalized', () => finalized(files.mic) && finalized(files.sys), 20_000, 250);
    const sysSize = statSync(files.sys).size;
    await new Promise((r) => setTimeout(r, 2000));
    expect(statSync(files.sys).size, 'the system-audio file stopped growing').toBe(sysSize);
    expect(wavSeconds(files.mic)).toBeGreaterThan(4);
    // The page load that follows registers no second tray item.
    await onPath('/private/dashboard', 30_000);
    await seeText('Not processed', 30_000);
    expect((await desktop.standins.tray()).items).toHaveLength(1);
    await processFromDashboard(meeting);
    desktop.stopMicrophone();
  }, PROCESSING + 120_000);

  it('processes a long recovered meeting: transcript and player kept when the summary fails, then summarised in parts within the model context and titled from them', async () => {
    const minutes = Number(process.env.HARKWELL_LONG_MEETING_MINUTES ?? 15);
    if ((await path()) !== '/private/dashboard') {
      await click('button[aria-label="Back"]');
      await onPath('/private/dashboard');
    }
    await clickText('button', 'New Meeting');
    await onPath('/private/note');
    const meeting = new URL(await win.url()).searchParams.get('slug')!;
    const files = recordings(meeting);
    await waitFor('the recordings on disk', () => existsSync(files.mic) && existsSync(files.sys) && statSync(files.mic).size > 48_000, 30_000, 250);
    await click('button[aria-label="Back"]');
    await onPath('/private/dashboard');
    await win.execute('location.reload()');
    await waitFor('both recordings finalized', () => finalized(files.mic) && finalized(files.sys), 20_000, 250);
    await onPath('/private/dashboard', 30_000);
    await seeText('Not processed', 30_000);

    // The meeting's two recordings become minutes of generated speech, in the layout the
    // recorder writes: the microphone speaks, the system audio answers now and then.
    const work = join(desktop.localData, '..', 'long-meeting');
    mkdirSync(work, { recursive: true });
    const sentences = [
      'We reviewed the budget for the warehouse and agreed to move the delivery to Thursday.',
      'The new hires start on Monday and need laptops, badges and a desk near the support team.',
      'Marketing asked for two more weeks before the launch because the videos are not finished.',
      'Sales numbers for the north region grew by twelve percent while the south stayed flat.',
    ];
    const speech = (name: string, words: string, seconds: number) => {
      const text = join(work, `${name}.txt`);
      const repeats = Math.ceil((seconds * 3.5) / words.split(' ').length);
      writeFileSync(text, Array.from({ length: repeats }, () => words).join(' '));
      execFileSync('espeak-ng', ['-s', '160', '-w', join(work, `${name}-22k.wav`), '-f', text]);
      const raw = join(work, `${name}.f32`);
      execFileSync('sox', [join(work, `${name}-22k.wav`), '-t', 'raw', '-e', 'floating-point', '-b', '32', '-r', '48000', '-c', '1', raw, 'trim', '0', String(seconds)]);
      return readFileSync(raw);
    };
    const withHeaderOf = (original: string, samples: Buffer) => {
      const b = readFileSync(original);
      let at = 12;
      while (b.toString('ascii', at, at + 4) !== 'data') at += 8 + b.readUInt32LE(at + 4);
      const header = Buffer.from(b.subarray(0, at + 8));
      header.writeUInt32LE(header.length - 8 + samples.length, 4);
      header.writeUInt32LE(samples.length, at + 4);
      return Buffer.concat([header, samples]);
    };
    const micSpeech = speech('mic', sentences.join(' '), minutes * 60);
    const sysSpeech = speech('sys', 'Thank you, that sounds right to me.', 3);
    // The system audio is silent but for a short answer every half minute.
    const sysSamples = Buffer.alloc(micSpeech.length);
    for (let at = 20 * 48_000 * 4; at + sysSpeech.length <= sysSamples.length; at += 30 * 48_000 * 4) sysSpeech.copy(sysSamples, at);
    writeFileSync(files.mic, withHeaderOf(files.mic, micSpeech));
    writeFileSync(files.sys, withHeaderOf(files.sys, sysSamples));
    expect(finalized(files.mic) && finalized(files.sys)).toBe(true);
    expect(Math.round(wavSeconds(files.mic))).toBe(minutes * 60);

    // Every progress line the page shows, however briefly.
    await win.execute(`
      window.__progress = [];
      window.__progressWatch = new MutationObserver(() => {
        for (const m of document.body.textContent.match(/Summarising (part \\d+ of \\d+|the \\d+ parts together)/g) ?? [])
          if (!window.__progress.includes(m)) window.__progress.push(m);
      });
      window.__progressWatch.observe(document.body, { subtree: true, childList: true, characterData: true });`);
    // First without a language model that loads: the transcript is made and shown with the
    // player, the summary's failure stays on the page in words, with Try again.
    const model = join(desktop.localData, 'models', 'qwen', 'model.onnx');
    renameSync(model, `${model}.away`);
    const started = Date.now();
    await openUnprocessedNote();
    try {
      await seeText('The summary could not be written: the language model could not be loaded (Failed to load model).', PROCESSING);
    } finally {
      renameSync(`${model}.away`, model);
    }
    console.log(`long meeting of ${minutes} min: transcribed in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    await waitFor('the Transcript tab', () => win.findXPath(`//*[@role='tab'][${xText('Transcript')}]`), 10_000);
    await waitFor('the player', () => win.find('[data-testid="bottom-bar"] [data-testid="waveform"]'), 60_000);
    expect(existsSync(files.mic) && existsSync(files.sys)).toBe(true);
    await shot('13-long-meeting-summary-failed');
    const again = Date.now();
    await clickText('button', 'Try again');
    await waitFor('the summary in parts', async () => (await win.execute<string[]>('return window.__progress')).some((p) => p.startsWith('Summarising part 1 of')), PROCESSING, 100);
    await shot('14-long-meeting-parts');
    // Parts are summarised on their own (the fixture model's first reply); the title comes
    // on top of the summary of summaries (its later reply).
    const dir = (...p: string[]) => join(desktop.localData, ...p);
    const summaryFile = dir('notes', `${meeting}_summary.md`);
    await waitFor('the summary on disk', () => existsSync(summaryFile) && readFileSync(summaryFile, 'utf8') !== '', PROCESSING * 2, 1000);
    expect(readFileSync(summaryFile, 'utf8')).toBe(FIRST_REPLY);
    await waitFor('the title', async () => (await select<{ title: string }>('SELECT title FROM transcriptions WHERE slug = ?', [meeting]))[0]?.title === LATER_REPLY, 30_000);
    const transcript = JSON.parse(readFileSync(dir('transcriptions', `${meeting}.json`), 'utf8'));
    expect(transcript.turns.length).toBeGreaterThan(10);
    expect(transcript.statistics.total_duration).toBeGreaterThan(minutes * 60 * 0.5);
    await waitFor('the split recordings removed', () => !existsSync(files.mic) && !existsSync(files.sys), 30_000);
    await seeText(FIRST_REPLY, 20_000);
    await waitFor('the player', () => win.find('[data-testid="bottom-bar"] [data-testid="waveform"]'), 60_000);
    await shot('15-long-meeting-done');
    const progress = await win.execute<string[]>('window.__progressWatch.disconnect(); return window.__progress');
    const parts = Number(/Summarising part 1 of (\d+)/.exec(progress.join('\n'))?.[1]);
    expect(parts).toBeGreaterThan(1);
    expect(progress).toContain(`Summarising part ${parts} of ${parts}`);
    expect(progress).toContain(`Summarising the ${parts} parts together`);
    console.log(`long meeting of ${minutes} min: ${parts} parts, summarised and titled in ${((Date.now() - again) / 1000).toFixed(1)} s`);

    // A question on it is answered from what fits of it.
    const input = await waitFor('the chat input', () => win.find('[data-testid="chat-input"] textarea'));
    await win.click(input);
    await win.type(input, ' When do the new hires start?');
    await click('button[aria-label="Send"]');
    const chatFile = dir('notes', `${meeting}_chat.json`);
    await waitFor('the answer', () => existsSync(chatFile) && readFileSync(chatFile, 'utf8').includes('"role":"assistant"'), 60_000);
    const chat = JSON.parse(readFileSync(chatFile, 'utf8'));
    expect(chat[chat.length - 1].text).not.toContain('Error generating response.');
    await shot('16-long-meeting-chat');
  }, PROCESSING * 3);

  it('processes a recovered meeting of 30 minutes: transcript, summary and title, a player ready at once that sounds on Play', async () => {
    // A meeting cut short by a reload waits "Not processed"; its two recordings are then
    // replaced by 30 minutes of two voices taking turns, in the recorder's layout.
    await click('button[aria-label="Back"]');
    await onPath('/private/dashboard');
    const { meeting, files } = await startMeeting();
    await waitFor('a second of microphone audio', () => existsSync(files.mic) && statSync(files.mic).size > 48_000 * 4, 60_000, 500);
    await click('button[aria-label="Back"]');
    await onPath('/private/dashboard');
    await win.execute('location.reload()');
    await waitFor('both recordings finalized', () => finalized(files.mic) && finalized(files.sys), 20_000, 250);
    await onPath('/private/dashboard', 30_000);
    await seeText('Not processed', 30_000);
    const minutes = 30;
    writeSplitRecordings(voices(desktop.root), files.mic, files.sys, minutes * 60);
    expect(wavSeconds(files.mic)).toBeCloseTo(minutes * 60, 0);
    const before = (await select<{ title: string }>('SELECT title FROM transcriptions WHERE slug = ?', [meeting]))[0]?.title;

    await openUnprocessedNote();
    expect(new URL(await win.url()).searchParams.get('slug')).toBe(meeting);
    await waitFor('the Summary tab', () => win.findXPath(`//*[@role='tab'][${xText('Summary')}]`), LONG_PROCESSING, 1000);
    await shot('13-long-meeting');

    // The transcript covers the whole meeting, both voices, and its view reaches the last turn.
    const dir = (...p: string[]) => join(desktop.localData, ...p);
    const transcript = JSON.parse(readFileSync(dir('transcriptions', `${meeting}.json`), 'utf8')) as { turns: { speaker: string; text: string; start_time: number; end_time: number }[] };
    expect(new Set(transcript.turns.map((t) => t.speaker))).toEqual(new Set(['User', 'Remote']));
    expect(transcript.turns.length).toBeGreaterThan(minutes);
    expect(transcript.turns.at(-1)!.end_time).toBeGreaterThan(minutes * 60 - 120);
    // The summary and the title come from the language model, however long the meeting.
    const summary = readFileSync(dir('notes', `${meeting}_summary.md`), 'utf8');
    expect(summary.trim()).not.toBe('');
    await seeText(summary.trim().split('\n')[0].replace(/^#+\s*/, ''), 20_000);
    await waitFor('the title', async () => {
      const title = (await select<{ title: string }>('SELECT title FROM transcriptions WHERE slug = ?', [meeting]))[0]?.title;
      return title !== before && title.trim() !== '';
    }, 20_000);
    await waitFor('the split recordings removed', () => !existsSync(files.mic) && !existsSync(files.sys), 20_000);
    const merged = files.merged;
    expect(wavSeconds(merged)).toBeCloseTo(minutes * 60, 0);

    // The player: the whole meeting's duration and its waveform, then sound on Play.
    const times = async () => (await win.execute<string[]>(`return [...document.querySelectorAll('[data-testid="bottom-bar"] span.tabular-nums')].map((s) => s.textContent.trim())`));
    await waitFor('the player duration', async () => ((await times())[1] ?? '00:00') !== '00:00', 30_000, 100);
    expect(Math.abs(clock((await times())[1]) - minutes * 60)).toBeLessThanOrEqual(1);
    const hearing = listen(desktop.env, 4);
    await hearing.ready;
    await click('button[aria-label="Play"]');
    const heard = await hearing.heard;
    expect(heard.peak).toBeGreaterThan(0.01);
    await waitFor('the clock to advance', async () => clock((await times())[0]) >= 1, 20_000);
    await click('button[aria-label="Pause"]');
    // A click in the middle of the waveform, then Play: the sound and the clock go on from there
    // (the engine holds a recording this long as not yet playable through, after a seek too);
    // clicked again while it plays, at a quarter: it goes on from there.
    const elementTime = () => win.execute<number>(`return [...document.querySelectorAll('[data-testid="waveform"] *')].map((e) => e.shadowRoot?.querySelector('audio')).find(Boolean).currentTime`);
    const waveform = (await win.find('[data-testid="waveform"]'))!;
    const width = await win.execute<number>(`return document.querySelector('[data-testid="waveform"]').getBoundingClientRect().width`);
    const playsOnFrom = async (share: number, seek: () => Promise<void>) => {
      await seek();
      // Within a few pixels of the share clicked.
      const shown = clock(await waitFor(`the seek to ${share}`, async () => {
        const [at] = await times();
        return Math.abs(clock(at) - share * minutes * 60) <= minutes * 60 * 0.02 ? at : null;
      }, 10_000, 100));
      if (await win.find('button[aria-label="Play"]')) await click('button[aria-label="Play"]');
      await waitFor(`the clock to move on from ${shown} s`, async () => clock((await times())[0]) >= shown + 2, 10_000, 100);
      const at = await elementTime();
      expect(at, `the recording plays at ${at} s`).toBeGreaterThanOrEqual(shown + 1);
      expect(at, `the recording plays at ${at} s`).toBeLessThanOrEqual(shown + 8);
    };
    await playsOnFrom(0.5, () => win.click(waveform));
    await playsOnFrom(0.25, () => win.clickAt(waveform, -width / 4));
    await click('button[aria-label="Pause"]');

    await clickText('button', 'Transcript');
    const last = transcript.turns.at(-1)!;
    const span = `${formatClock(last.start_time)} - ${formatClock(last.end_time)}`;
    await waitFor('the last turn, scrolled to', async () => {
      await win.execute(`const t = document.querySelector('[data-testid="transcript"]'); t.scrollTop = t.scrollHeight;`);
      return (await win.text((await win.find('[data-testid="transcript"]'))!)).includes(span);
    }, 20_000, 250);
    await shot('14-long-transcript');
    // Only the cards near the view are in the page: walked down to the end and back up, every
    // turn shows once, in order, with its speaker's label and its times.
    const walk = await win.evaluate<Walk>(`return await ${WALK_TRANSCRIPT};`);
    const expected = expectedCards(transcript.turns);
    expect(walk.down).toEqual(expected);
    expect(walk.up).toEqual([...expected].reverse());
    expect([walk.endInView, walk.startInView]).toEqual([true, true]);
  }, LONG_PROCESSING + 300_000);

  it('loads the application again when its web process ends during a meeting; one that keeps ending gets a message, and the tray still quits', async () => {
    if ((await path()) !== '/private/dashboard') await click('button[aria-label="Back"]');
    await onPath('/private/dashboard');
    desktop.startMicrophone();
    const { meeting, files } = await startMeeting();
    await waitFor('four seconds of microphone audio', () => existsSync(files.mic) && statSync(files.mic).size > 4 * 48_000 * 4, 60_000, 500);

    // The engine's web process dies (as on a crash or out of memory).
    const killWebProcess = () => {
      const pids = desktop.webProcessPids();
      expect(pids.length).toBeGreaterThan(0);
      for (const pid of pids) process.kill(pid, 'SIGKILL');
      return pids;
    };
    const first = killWebProcess();
    await waitFor('both recordings finalized', () => finalized(files.mic) && finalized(files.sys), 20_000, 250);
    // The window starts the application again (the driver's session ended with the web process):
    // a new web process, whose page gives the tray its menu back.
    await waitFor('a new web process', () => desktop.webProcessPids().some((pid) => !first.includes(pid)), 20_000, 250);
    expect(desktop.output).toContain("The window's web process ended: loading the application again.");
    const menu = async () => ((await desktop.standins.tray()).menu ?? []).map((e) => e.label.replace(/_/g, ''));
    await waitFor('the tray menu of the new page', async () => (await menu()).includes('New Note'), 30_000, 250);
    expect(desktop.harkwellPids()).toHaveLength(1);
    // The page that follows says which meeting's recording stopped, and what becomes of it.
    win = await desktop.reattach(win);
    const title = (await select<{ title: string }>('SELECT title FROM transcriptions WHERE slug = ?', [meeting]))[0].title;
    await seeText(`The recording of "${title}" stopped`, 30_000);
    await seeText('Harkwell had to reload its window. What was recorded is kept and will be processed when you open the note.');
    expect(await win.findXPath(`//button[${xText('Open note')}]`)).toBeTruthy();
    await shot('15-recording-stopped');

    // Twice more within the minute: no third start, a message instead, and the tray keeps a Quit.
    const second = killWebProcess();
    await waitFor('a new web process', () => desktop.webProcessPids().some((pid) => !second.includes(pid)), 20_000, 250);
    await waitFor('the tray menu of the new page', async () => (await menu()).includes('New Note'), 30_000, 250);
    killWebProcess();
    await waitFor('the message', () => desktop.output.includes("The window's web process ended 3 times within a minute: it is not started again."), 20_000, 250);
    await new Promise((r) => setTimeout(r, 2000));
    expect(desktop.webProcessPids()).toEqual([]);
    const windows = desktop.x('xdotool', ['search', '--onlyvisible', '--name', '^Harkwell$']).trim().split('\n');
    expect(windows.length, 'the window and its message').toBe(2);
    expect(await menu()).toEqual(['Quit']);
    await desktop.standins.clickTray('Quit');
    await waitFor('the application to end', () => desktop.harkwellPids().length === 0, 30_000);
    desktop.stopMicrophone();
  }, 180_000);

  it('without a tray host, a close during a meeting minimizes the window and says the meeting goes on; without a meeting it quits', async () => {
    await win.close().catch(() => {});
    win = await desktop.launch();
    await onPath('/private/dashboard', 60_000);
    // The meeting the ended web process cut short waits to be processed.
    await seeText('Not processed', 30_000);
    await desktop.standins.trayHost(false);
    const visible = () => {
      try {
        return desktop.x('xdotool', ['search', '--onlyvisible', '--name', '^Harkwell$']).trim() !== '';
      } catch {
        return false;
      }
    };
    desktop.startMicrophone();
    const { files } = await startMeeting();
    await waitFor('the recording under way', () => existsSync(files.sys) && statSync(files.sys).size > 48_000 * 4, 30_000, 250);

    desktop.x('wmctrl', ['-c', 'Harkwell']);
    const notice = await waitFor('the notification', () => desktop.standins.notifications.find((n) => n.summary === 'The meeting is still being recorded'), 20_000, 250);
    expect(notice.body).toContain('minimized, not closed');
    await waitFor('the window minimized', () => !visible(), 10_000);
    expect(desktop.harkwellPids()).toHaveLength(1);
    const grown = statSync(files.sys).size;
    await waitFor('the system-audio file to keep growing', () => statSync(files.sys).size > grown, 10_000, 250);
    expect(finalized(files.mic)).toBe(false);

    // Back to the window (a second launch brings it), Stop, then the close quits.
    expect((await desktop.run([])).code).toBe(0);
    await waitFor('the window back', () => visible(), 10_000);
    await clickText('button', 'Stop Recording');
    desktop.stopMicrophone();
    await waitFor('both recordings finalized', () => finalized(files.mic) && finalized(files.sys), 20_000, 250);
    desktop.x('wmctrl', ['-c', 'Harkwell']);
    await waitFor('the application to end', () => desktop.harkwellPids().length === 0, 30_000);
    expect(desktop.standins.notifications.filter((n) => n.summary === 'The meeting is still being recorded')).toHaveLength(1);
  }, 180_000);
});
