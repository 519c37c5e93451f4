// The real window when a meeting meets the desktop's troubles: a panel with tray icons that
// starts after the application (as at login), and a microphone that cannot be opened.
import { existsSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { startFakeServices, type FakeServices } from '../account/fakeServices';
import { clickXPath, notesDb, settingsEnv, signInWithModels, xText } from './benchSession';
import { Desktop, finalized } from './desktop';
import { waitFor, type WebDriver } from './webdriver';

let services: FakeServices;
let desktop: Desktop;
let win: WebDriver;
const shots = process.env.HARKWELL_WINDOW_SHOTS;

const shot = (name: string) => desktop.keepScreenshot(shots, name);

const clickText = (tag: string, text: string) => clickXPath(win, `//${tag}[${xText(text)}]`, `a click on ${tag} "${text}"`);

const path = async () => new URL(await win.url()).pathname;
const onPath = (p: string, timeoutMs = 20_000) => waitFor(`the page ${p}`, async () => (await path()) === p, timeoutMs);

const visible = () => {
  try {
    return desktop.x('xdotool', ['search', '--onlyvisible', '--name', '^Harkwell$']).trim() !== '';
  } catch {
    return false;
  }
};

const recordings = (slug: string) => ({
  mic: join(desktop.localData, 'audio-recordings', `mic-${slug}.wav`),
  sys: join(desktop.localData, 'audio-recordings', `sys-${slug}.wav`),
});

async function select<T>(query: string, values: unknown[]): Promise<T[]> {
  return (await notesDb(win))('select', query, values);
}

async function newMeeting(): Promise<string> {
  await clickText('button', 'New Meeting');
  await onPath('/private/note');
  return new URL(await win.url()).searchParams.get('slug')!;
}

/** Waits until the meeting's processing has ended (the next meeting waits for that): summary written, split recordings gone. */
async function processed(slug: string): Promise<void> {
  const summary = join(desktop.localData, 'notes', `${slug}_summary.md`);
  const files = recordings(slug);
  await waitFor('the processing', () => existsSync(summary) && statSync(summary).size > 0 && !existsSync(files.mic) && !existsSync(files.sys), 240_000, 500);
}

/** A new meeting from the dashboard, recording the microphone's speech. */
async function meetingUnderWay(): Promise<{ slug: string; files: ReturnType<typeof recordings> }> {
  await backToDashboard();
  desktop.startMicrophone();
  const slug = await newMeeting();
  const files = recordings(slug);
  await waitFor('the recording under way', () => existsSync(files.mic) && statSync(files.mic).size > 48_000 * 8, 30_000, 250);
  return { slug, files };
}

/**
 * A meeting whose page goes: its web process ends, or the dashboard is reloaded while the meeting
 * records (the application starts a web process at most three times a minute). The page that
 * follows is the dashboard; answers the meeting.
 */
async function pageGoneDuringMeeting(how: 'crash' | 'reload' = 'crash'): Promise<{ slug: string; title: string }> {
  const { slug, files } = await meetingUnderWay();
  if (how === 'crash') {
    const first = desktop.webProcessPids();
    for (const pid of first) process.kill(pid, 'SIGKILL');
    await waitFor('a new web process', () => desktop.webProcessPids().some((pid) => !first.includes(pid)), 20_000, 250);
  } else {
    await backToDashboard();
    await win.execute('location.reload()');
  }
  desktop.stopMicrophone();
  await waitFor('both recordings finalized', () => finalized(files.mic) && finalized(files.sys), 20_000, 250);
  if (how === 'crash') win = await desktop.reattach(win);
  await onPath('/private/dashboard', 30_000);
  const title = (await select<{ title: string }>('SELECT title FROM transcriptions WHERE slug = ?', [slug]))[0].title;
  return { slug, title };
}

const stoppedMessage = () => win.find('[data-testid="stopped-recording"]');

async function backToDashboard(): Promise<void> {
  if ((await path()) === '/private/dashboard') return;
  await waitFor('the Back button', async () => {
    const el = await win.find('button[aria-label="Back"]');
    if (el) await win.click(el);
    return Boolean(el);
  });
  await onPath('/private/dashboard');
}

beforeAll(async () => {
  services = await startFakeServices();
  desktop = new Desktop();
  // No panel yet: the session bus has no StatusNotifier watcher when the application starts.
  await desktop.begin({ env: settingsEnv(services.settings), trayWatcher: false });
  win = await desktop.launch();
  await signInWithModels(desktop, win);
}, 180_000);

afterEach(async (ctx) => {
  if (ctx.task.result?.state !== 'fail' || !shots) return;
  const name = `failed-${ctx.task.name.slice(0, 30).replace(/\W+/g, '-')}`;
  shot(name);
  writeFileSync(join(shots, `${name}-output.txt`), desktop.output);
});

afterAll(async () => {
  await desktop?.end(win);
  await services?.close();
});

describe('a meeting on a troubled desktop', () => {
  it('a panel that starts after the application shows its icon: a close during a meeting hides the window there, and the icon brings it back', async () => {
    expect(desktop.busNames()).not.toContain('org.kde.StatusNotifierWatcher');
    await desktop.startPanel();
    // Our indicator registers with the panel that came.
    await waitFor('the tray icon registered with the panel', () => desktop.watcherItems().length === 1, 30_000, 250);

    desktop.startMicrophone();
    const slug = await newMeeting();
    const files = recordings(slug);
    // Three seconds of the microphone's four-byte samples: its first second or so can be silent
    // on a calm machine, and a meeting without speech keeps its recordings.
    await waitFor(
      'the recording under way',
      () => existsSync(files.sys) && statSync(files.sys).size > 48_000 * 4 && existsSync(files.mic) && statSync(files.mic).size > 48_000 * 4 * 3,
      30_000,
      250,
    );

    desktop.x('wmctrl', ['-c', 'Harkwell']);
    await waitFor('the window hidden', () => !visible(), 20_000, 250);
    shot('trouble-01-hidden-to-panel');
    expect(desktop.harkwellPids()).toHaveLength(1);
    expect(desktop.standins.notifications.filter((n) => n.summary === 'The meeting is still being recorded')).toEqual([]);

    // The icon in the panel (its only one, at the top left): a click opens its menu, whose
    // first entry brings the window back.
    const shown = () => desktop.x('xdotool', ['search', '--onlyvisible', '--name', '.*']).trim().split('\n').length;
    const before = shown();
    desktop.x('xdotool', ['mousemove', '16', '16', 'click', '1']);
    await waitFor('the menu open', () => shown() > before, 10_000, 250);
    shot('trouble-02-panel-menu');
    desktop.x('xdotool', ['key', 'Down', 'Return']);
    await waitFor('the window back', () => visible(), 20_000, 250);
    await clickText('button', 'Stop Recording');
    desktop.stopMicrophone();
    shot('trouble-03-back');
    await processed(slug);
  }, 420_000);

  it('a web process that ends during a meeting: the page that follows names the meeting whose recording stopped, and opens it', async () => {
    const { slug } = await pageGoneDuringMeeting();
    // Its button is pressed as soon as it is there, while the message still comes in (what it
    // says is read in the next case).
    await clickXPath(win, `//*[@data-testid="stopped-recording"]//button[${xText('Open note')}]`, 'a click on Open note', 30_000, 10);
    await onPath('/private/note');
    expect(new URL(await win.url()).searchParams.get('slug')).toBe(slug);
    expect(await stoppedMessage()).toBeNull();
    await processed(slug);
  }, 360_000);

  it('the stopped recording\'s message closes by its Close pressed as it comes, by Escape, and when another meeting starts', async () => {
    const cutShort: string[] = [];
    try {
      const a = await pageGoneDuringMeeting('reload');
      cutShort.push(a.slug);
      await clickXPath(win, '//*[@data-testid="stopped-recording"]//button[@aria-label="Close"]', 'a click on Close', 30_000, 10);
      await waitFor('the message closed', async () => !(await stoppedMessage()), 5_000, 50);
      shot('trouble-08-message-closed');

      const b = await pageGoneDuringMeeting('reload');
      cutShort.push(b.slug);
      await win.seeText(`The recording of "${b.title}" stopped`, 30_000);
      await win.seeText('Harkwell had to reload its window. What was recorded is kept and will be processed when you open the note.');
      shot('trouble-09-message');
      desktop.x('xdotool', ['key', 'Escape']);
      await waitFor('the message gone on Escape', async () => !(await stoppedMessage()), 5_000, 50);

      const c = await pageGoneDuringMeeting('reload');
      cutShort.push(c.slug);
      await win.seeText(`The recording of "${c.title}" stopped`, 30_000);
      const { slug } = await meetingUnderWay();
      expect(await stoppedMessage()).toBeNull();
      shot('trouble-10-next-meeting-without-message');
      await clickText('button', 'Stop Recording');
      desktop.stopMicrophone();
      await processed(slug);
    } finally {
      // The meetings cut short here are not wanted by the cases that follow.
      for (const slug of cutShort) {
        await (await notesDb(win))('execute', 'DELETE FROM transcriptions WHERE slug = ?', [slug]).catch(() => {});
        for (const f of Object.values(recordings(slug))) rmSync(f, { force: true });
      }
    }
  }, 600_000);

  it('a web process that ends during a meeting while the window is hidden: a desktop notification names the meeting, and its click opens it', async () => {
    const { slug, files } = await meetingUnderWay();
    const title = (await select<{ title: string }>('SELECT title FROM transcriptions WHERE slug = ?', [slug]))[0].title;
    desktop.x('wmctrl', ['-c', 'Harkwell']);
    await waitFor('the window hidden', () => !visible(), 20_000, 250);
    const first = desktop.webProcessPids();
    for (const pid of first) process.kill(pid, 'SIGKILL');
    desktop.stopMicrophone();
    const notice = await waitFor('the notification', () => desktop.standins.notifications.find((n) => n.summary === `The recording of "${title}" stopped`), 30_000, 250);
    expect(notice.body).toBe('Harkwell had to reload its window. What was recorded is kept and will be processed when you open the note.');
    expect(visible()).toBe(false);
    await desktop.standins.invokeAction(notice.id);
    await waitFor('the window back', () => visible(), 20_000, 250);
    win = await desktop.reattach(win);
    await onPath('/private/note', 30_000);
    expect(new URL(await win.url()).searchParams.get('slug')).toBe(slug);
    await processed(slug);
    shot('trouble-07-opened-from-notification');
  }, 360_000);

  it('a microphone that cannot be opened: the meeting says nothing was recorded and does not wait to be processed', async () => {
    await backToDashboard();
    desktop.removeMicrophone();
    const slug = await newMeeting();
    await win.seeText('No microphone was found. Connect one, then start the meeting again.', 30_000);
    await win.seeText('Nothing was recorded in this meeting.', 30_000);
    shot('trouble-04-nothing-recorded');
    const files = recordings(slug);
    expect([existsSync(files.mic), existsSync(files.sys)]).toEqual([false, false]);

    await backToDashboard();
    await waitFor('the note cards', () => win.find('[data-testid="note-card"]'), 20_000);
    expect(await win.execute<string[]>(`return [...document.querySelectorAll('[data-testid="note-card"]')].map((c) => c.textContent)`)).not.toEqual(
      expect.arrayContaining([expect.stringContaining('Not processed')]),
    );
    shot('trouble-05-dashboard');
  }, 120_000);
});
