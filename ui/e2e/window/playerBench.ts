// Benchmark: a finished note of one and of three hours in the real window (build/harkwell in
// WebKitGTK on a private desktop): how soon its player is ready once the transcript shows, how
// soon Play sounds, how long the page stops answering while it loads, what the open note costs
// the engine's web and network processes over the dashboard, and the longest frame while the
// transcript tab opens and scrolls to its end. Prints the figures; asserts nothing.
//
//   cd ui && npx jiti e2e/window/playerBench.ts [hours ...]      (default: 1 3; needs scripts/build)
//   OPENINGS=n     each note opened n times (the first computes its waveform, the later ones find it kept)
//   COLD=1         the note's files (its recording, transcript and kept waveform) out of the page cache
//                  before each opening, as after a restart of the machine: posix_fadvise(DONTNEED),
//                  which leaves the rest of the machine's cache alone
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { clickXPath, mb, onDashboard, runBench, sleep, viewButton, xText, type FinishedNote } from './benchSession';
import type { Desktop } from './desktop';
import { engineMemory, listen } from './longMeeting';
import { waitFor, type WebDriver } from './webdriver';

const TURNS_PER_HOUR = 1000;
const seconds = (ms: number) => `${(ms / 1000).toFixed(2)} s`;

// The page's own clock: the longest gap between display frames since the last reset, and the
// longest before the player showed ready (see SHOWN_WATCH; while none is watched, the same).
const FRAME_WATCH = `
  if (!window.__frames) {
    window.__frames = { last: performance.now(), longest: 0, untilReady: 0 };
    const tick = () => {
      const now = performance.now();
      const gap = now - window.__frames.last;
      window.__frames.longest = Math.max(window.__frames.longest, gap);
      if (!window.__shown?.ready) window.__frames.untilReady = Math.max(window.__frames.untilReady, gap);
      window.__frames.last = now;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }
  window.__frames.longest = 0; window.__frames.untilReady = 0; window.__frames.last = performance.now();`;
const longestFrame = (win: WebDriver) => win.execute<number>('return window.__frames.longest');

// The CPU time (ms) of the page's thread, the web process's main thread: what the load of the
// machine does not change, beside the frames, which it does.
function pageThreadCpu(home: string): number {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/comm`, 'utf8').trim() !== 'WebKitWebProces') continue;
      if (!readFileSync(`/proc/${entry}/environ`, 'utf8').includes(`HOME=${home}\0`)) continue;
      const fields = readFileSync(`/proc/${entry}/task/${entry}/stat`, 'utf8').split(') ')[1].split(' ');
      return (Number(fields[11]) + Number(fields[12])) * 10; // utime and stime, in ticks of 10 ms
    } catch {
      /* gone meanwhile */
    }
  }
  return 0;
}

// On the page's clock, checked every frame: when the finished view shows (the Transcript tab,
// there once the transcript is loaded) and when the player shows its duration and waveform.
const SHOWN_WATCH = `
  const shown = (window.__shown = { view: 0, ready: 0, played: 0 });
  const check = () => {
    const now = performance.now();
    const tabs = [...document.querySelectorAll('[data-testid="ai-panel"] button')].map((b) => b.textContent.trim());
    if (!shown.view && tabs.includes('Transcript')) shown.view = now;
    const bar = document.querySelector('[data-testid="bottom-bar"]');
    const times = bar ? [...bar.querySelectorAll('span.tabular-nums')].map((s) => s.textContent.trim()) : [];
    const host = bar?.querySelector('[data-testid="waveform"] > div');
    const drawn = [...(host?.shadowRoot?.querySelectorAll('canvas') ?? [])].some((c) => c.width > 0);
    if (!shown.ready && (times[1] ?? '00:00') !== '00:00' && drawn) shown.ready = now;
    if (!shown.view || !shown.ready) requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
  document.addEventListener('click', (e) => {
    if (e.target.closest?.('button[aria-label="Play"]') && !shown.played) shown.played = performance.timeOrigin + performance.now();
  }, { capture: true });`;

interface Figures {
  label: string;
  evicted: string | null; // the note's files in the page cache, before and after the eviction
  playerReady: number;
  readyAfterView: number;
  idleLongestFrame: number;
  firstSound: number | null;
  firstSoundInPage: number | null;
  loadingLongestFrame: number;
  untilReadyLongestFrame: number;
  loadingPageCpu: number;
  memoryPeak: number;
  memorySettled: number;
  transcriptLongestFrame: number;
  tabLongestFrame: number;
}

/** The bytes of `files` the page cache holds. */
const cachedBytes = (files: string[]) =>
  execFileSync('fincore', ['--bytes', '--noheadings', '--output', 'RES', ...files], { encoding: 'utf8' })
    .split('\n')
    .reduce((n, line) => n + (Number(line.trim()) || 0), 0);

/** Writes out, then drops from the page cache, the note's recording and transcript and every kept waveform. */
function evict(desktop: Desktop, slug: string): string {
  const peaks = join(desktop.home, 'cache', 'com.olvenmark.harkwell', 'waveform-peaks');
  let kept: string[] = [];
  try {
    kept = readdirSync(peaks).map((f) => join(peaks, f));
  } catch {
    /* none yet */
  }
  const files = [join(desktop.localData, 'audio-recordings', `${slug}.wav`), join(desktop.localData, 'transcriptions', `${slug}.json`), ...kept];
  const before = cachedBytes(files);
  const drop = 'import os, sys\nfor p in sys.argv[1:]:\n  fd = os.open(p, os.O_RDONLY)\n  os.fsync(fd)\n  os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)\n  os.close(fd)';
  execFileSync('python3', ['-c', drop, ...files]);
  return `${mb(before)} -> ${mb(cachedBytes(files))}`;
}

async function openNote(desktop: Desktop, win: WebDriver, note: FinishedNote, label: string): Promise<Figures> {
  const { title } = note;
  await onDashboard(win, 30_000);
  await win.seeText(title, 30_000);
  const evicted = process.env.COLD === '1' ? evict(desktop, note.slug) : null;
  await sleep(3000);
  const baseline = engineMemory(desktop.home);
  let peak = baseline;
  const sampler = setInterval(() => (peak = Math.max(peak, engineMemory(desktop.home))), 100);

  await win.execute(FRAME_WATCH);
  await sleep(3000);
  const idleLongestFrame = await longestFrame(win);
  await win.execute(FRAME_WATCH);
  await win.execute(SHOWN_WATCH);
  const cpuBefore = pageThreadCpu(desktop.home);
  const opened = performance.now();
  await clickXPath(win, viewButton(title), `the View button of "${title}"`);
  const times = async () => win.execute<string[]>(`return [...document.querySelectorAll('[data-testid="bottom-bar"] span.tabular-nums')].map((s) => s.textContent.trim())`);
  await waitFor('the player duration', async () => ((await times())[1] ?? '00:00') !== '00:00', 120_000, 20);
  const readyAt = performance.now();
  const playerReady = readyAt - opened;
  const shown = await waitFor('the player drawn', () => win.execute<{ view: number; ready: number } | null>('return window.__shown.ready ? window.__shown : null'), 30_000, 20);
  const readyAfterView = shown.ready - shown.view;
  await sleep(1000);
  const loadingLongestFrame = await longestFrame(win);
  const untilReadyLongestFrame = await win.execute<number>('return window.__frames.untilReady');
  const loadingPageCpu = pageThreadCpu(desktop.home) - cpuBefore;

  const hearing = listen(desktop.env, 3);
  await hearing.ready;
  const play = await waitFor('the Play button', () => win.find('button[aria-label="Play"]'), 20_000, 20);
  const pressed = performance.now();
  await win.click(play);
  const heard = await hearing.heard;
  const firstSound = heard.firstSoundAt === null ? null : heard.firstSoundAt - pressed;
  // The same from the click reaching the page (both clocks count from the epoch).
  const played = await win.execute<number>('return window.__shown.played');
  const firstSoundInPage = heard.firstSoundAt === null || !played ? null : performance.timeOrigin + heard.firstSoundAt - played;
  await clickXPath(win, '//button[@aria-label="Pause"]', 'Pause');
  await sleep(4000);
  clearInterval(sampler);
  const settled = engineMemory(desktop.home);

  // The transcript tab, then a reader's fast scroll to the end.
  await win.execute(FRAME_WATCH);
  await clickXPath(win, `//button[${xText('Transcript')}]`, 'the Transcript tab');
  await waitFor('the transcript', () => win.find('[data-testid="transcript"] p'), 20_000, 20);
  await win.evaluate('for (let i = 0; i < 10; ++i) await new Promise((r) => requestAnimationFrame(r));');
  const tabLongestFrame = await longestFrame(win);
  await win.execute(FRAME_WATCH);
  // In steps of a few frames: one script may run only so long.
  for (let step = 0; step < 1000; ++step) {
    const left = await win.evaluate<number>(`
      const list = document.querySelector('[data-testid="transcript"]');
      for (let frames = 0; frames < 20 && list.scrollTop + list.clientHeight < list.scrollHeight - 1; ++frames) {
        list.scrollTop += 1200;
        await new Promise((r) => requestAnimationFrame(r));
      }
      return list.scrollHeight - list.clientHeight - list.scrollTop;`);
    if (left <= 1) break;
  }
  const transcriptLongestFrame = await longestFrame(win);

  await clickXPath(win, '//button[@aria-label="Back"]', 'Back');
  return {
    label,
    evicted,
    playerReady,
    readyAfterView,
    idleLongestFrame,
    firstSound,
    firstSoundInPage,
    loadingLongestFrame,
    untilReadyLongestFrame,
    loadingPageCpu,
    memoryPeak: peak - baseline,
    memorySettled: settled - baseline,
    transcriptLongestFrame,
    tabLongestFrame,
  };
}

const lengths = process.argv.slice(2).map(Number).filter((h) => h > 0);
runBench({ hours: lengths.length > 0 ? lengths : [1, 3], turnsPerHour: TURNS_PER_HOUR, promptSpeakers: true }, async (desktop, win, notes) => {
  const openings = Math.max(1, Number(process.env.OPENINGS) || 1);
  const rows: Figures[] = [];
  for (const n of notes) {
    for (let k = 1; k <= openings; ++k) {
      const label = `${n.hours} h (${n.turns} turns)${openings > 1 ? `, opening ${k}` : ''}`;
      rows.push(await openNote(desktop, win, n, label));
    }
  }

  console.log('\n| figure | ' + rows.map((r) => r.label).join(' | ') + ' |');
  console.log('|---|' + rows.map(() => '---|').join(''));
  const line = (name: string, f: (r: Figures) => string) => console.log(`| ${name} | ${rows.map(f).join(' | ')} |`);
  if (process.env.COLD === '1') line("the note's files in the page cache before / after the eviction", (r) => r.evicted ?? '');
  line('longest frame on the idle dashboard (this machine now)', (r) => `${Math.round(r.idleLongestFrame)} ms`);
  line('player ready (duration and waveform) after the transcript is shown', (r) => seconds(r.readyAfterView));
  line('player ready (duration shown, as polled) after opening the note', (r) => seconds(r.playerReady));
  line('first sound after Play (from the WebDriver click)', (r) => (r.firstSound === null ? 'none heard' : seconds(r.firstSound)));
  line('first sound after Play (from the click reaching the page)', (r) => (r.firstSoundInPage === null ? 'none heard' : seconds(r.firstSoundInPage)));
  line('longest frame from the click until the player shows ready', (r) => `${Math.round(r.untilReadyLongestFrame)} ms`);
  line('longest frame while the note and its player load', (r) => `${Math.round(r.loadingLongestFrame)} ms`);
  line("the page's thread's CPU time meanwhile (until 1 s after ready)", (r) => `${Math.round(r.loadingPageCpu)} ms`);
  line('web + network process memory over the dashboard, peak / settled', (r) => `${mb(r.memoryPeak)} / ${mb(r.memorySettled)}`);
  line('transcript: opening the tab, longest frame', (r) => `${Math.round(r.tabLongestFrame)} ms`);
  line('transcript: scrolling to the end (1,200 px a frame), longest frame', (r) => `${Math.round(r.transcriptLongestFrame)} ms`);
});
