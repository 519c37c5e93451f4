// Benchmark: the Transcript tab of a finished note of many turns in the real window
// (build/harkwell in WebKitGTK on a private desktop): the longest frame while the tab opens,
// while a reader scrolls fast to the end (1,200 px a frame) and back to the start, and (with
// PHASES=1) where the frames' time goes. Prints the figures; asserts nothing.
//
//   cd ui && npx jiti e2e/window/transcriptBench.ts [hours ...]   (default: 1 3; needs scripts/build)
//   PHASES=1 splits the worst frame into its parts (and makes every frame slower, see below);
//   HARKWELL_UI_DIR=build serves a fresh `npm run build` without rebuilding the executable;
//   WEBKIT_*, LP_*, GALLIUM_* and MESA_* variables are passed on to the application.
import { readdirSync, readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
import { clickXPath, onDashboard, runBench, sleep, viewButton, xText } from './benchSession';
import type { Desktop } from './desktop';
import { waitFor, type WebDriver } from './webdriver';

const TURNS_PER_HOUR = 1000;
const ROUNDS = Number(process.env.ROUNDS ?? 3);

// Where the frames' time goes (PHASES=1): from the first scroll event to the animation-frame
// callbacks (the page's scroll handlers and the view's update), from those to the resize
// observations after layout (style, layout, the cards' measuring and what it changes), and from
// there to a task after the frame (painting). A 1 px box that changes size every frame gives a
// resize observation in every frame; that is a layout of the page in every frame, which costs
// the frames more than a reader's scroll does, so the figures otherwise come without it.
const PHASES = process.env.PHASES === '1';
const FRAME_WATCH = `
  const w = window;
  if (!w.__frames) {
    const phases = ${PHASES};
    const f = (w.__frames = { last: performance.now(), list: [], cur: null });
    const phase = () => (f.cur ??= { scroll: 0, raf: 0, ro: 0, after: 0, gap: NaN });
    document.addEventListener('scroll', () => { const c = phase(); if (!c.scroll) c.scroll = performance.now(); }, true);
    const pulse = document.createElement('div');
    pulse.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;opacity:0';
    if (phases) document.body.append(pulse);
    const tick = (now) => {
      const c = phase();
      c.raf = performance.now();
      c.gap = now - f.last; f.last = now;
      if (phases) pulse.style.width = pulse.style.width === '1px' ? '2px' : '1px';
      else { f.cur = null; f.list.push(c); }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    if (phases) new ResizeObserver(() => {
      const c = f.cur; if (!c) return;
      f.cur = null;
      c.ro = performance.now();
      setTimeout(() => { c.after = performance.now(); f.list.push(c); }, 0);
    }).observe(pulse);
  }
  w.__frames.list = []; w.__frames.last = performance.now(); w.__frames.cur = null;`;

interface Frame {
  gap: number;
  scroll: number;
  raf: number;
  ro: number;
  after: number;
}

const frames = (win: WebDriver) => win.execute<Frame[]>('return window.__frames.list');

// A frame's gap ends in its animation-frame callbacks: the work before them is the previous
// frame's layout and painting, then idle time, then this frame's scroll handling.
function summary(list: Frame[]): { longest: number; over50: number; median: number; worst: string } {
  const gaps = list.map((f) => f.gap).filter((g) => Number.isFinite(g)).sort((a, b) => a - b);
  let w = 0;
  for (let i = 1; i < list.length; ++i) if (list[i].gap > list[w].gap || !Number.isFinite(list[w].gap)) w = i;
  const part = (a: number, b: number) => (a && b ? `${Math.round(b - a)}` : '-');
  const prev = list[w - 1];
  const cur = list[w];
  const worst = PHASES && cur && prev
    ? `layout ${part(prev.raf, prev.ro)}, paint ${part(prev.ro, prev.after)}, idle ${part(prev.after, cur.scroll || cur.raf)}, scroll ${part(cur.scroll, cur.raf)}`
    : '';
  return { longest: gaps.at(-1) ?? 0, over50: gaps.filter((g) => g > 50).length, median: gaps[gaps.length >> 1] ?? 0, worst };
}

// Scrolls the transcript by `by` px a frame until it cannot go further, in the page; the
// bench asks now and then whether it is done.
const startScroll = (by: number) => `
  window.__scrolled = null;
  (async () => {
    const list = document.querySelector('[data-testid="transcript"]');
    let moved = true;
    while (moved) {
      const before = list.scrollTop;
      list.scrollTop += ${by};
      await new Promise((r) => requestAnimationFrame(r));
      moved = list.scrollTop !== before;
    }
    for (let i = 0; i < 10; ++i) await new Promise((r) => requestAnimationFrame(r));
    window.__scrolled = list.scrollTop;
  })();`;

async function scroll(win: WebDriver, by: number): Promise<void> {
  await win.execute(startScroll(by));
  await waitFor('the scroll to finish', () => win.execute<boolean>('return window.__scrolled !== null'), 600_000, 500);
}

// The engine's and the GL driver's own variables set for the bench reach the application, to
// compare their effect.
const PROCESS_PREFIX = new Map([
  ['WebKitWebProces', ''],
  ['harkwell', 'app '],
  ['Xvfb', 'X '],
]);

/** CPU time (ms) of each thread of the engine's web processes, the application ("app ") and the
 * X server ("X ") whose home is `home`, by thread name: the frames of the web process are shown
 * by the application, through the X server. */
function threadTimes(home: string): Map<string, number> {
  const times = new Map<string, number>();
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      const prefix = PROCESS_PREFIX.get(comm);
      if (prefix === undefined) continue;
      if (!readFileSync(`/proc/${pid}/environ`, 'utf8').includes(`HOME=${home}\0`)) continue;
      for (const tid of readdirSync(`/proc/${pid}/task`)) {
        const name = prefix + (tid === pid ? 'main' : readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim().replace(/\d+$/, '#'));
        const ns = Number(readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
        times.set(name, (times.get(name) ?? 0) + ns / 1e6);
      }
    } catch {
      /* gone meanwhile */
    }
  }
  return times;
}

/** Pages first touched by the main threads of the engine's web processes whose home is `home`:
 * without GL compositing each update of the window is painted into new shared memory, so the
 * pages touched per frame follow the area painted (4 bytes a pixel). */
function webPagesTouched(home: string): number {
  let pages = 0;
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (readFileSync(`/proc/${pid}/comm`, 'utf8').trim() !== 'WebKitWebProces') continue;
      if (!readFileSync(`/proc/${pid}/environ`, 'utf8').includes(`HOME=${home}\0`)) continue;
      // Minor faults: the 10th field, counted after the command name in parentheses.
      pages += Number(readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[7]);
    } catch {
      /* gone meanwhile */
    }
  }
  return pages;
}

function cpuSince(before: Map<string, number>, after: Map<string, number>, frames: number): string {
  const rows = [...after].map(([name, ms]) => [name, ms - (before.get(name) ?? 0)] as const).filter(([, ms]) => ms >= 1).sort((a, b) => b[1] - a[1]);
  return rows.slice(0, 8).map(([name, ms]) => `${name} ${(ms / Math.max(1, frames)).toFixed(1)}`).join(', ') + ' ms/frame';
}

interface Phase {
  frames: ReturnType<typeof summary>;
  cpu: string;
  /** Pages of new memory the web process's main thread touched per frame. */
  pages: number;
}

async function measured(desktop: Desktop, win: WebDriver, run: () => Promise<void>): Promise<Phase> {
  await win.execute(FRAME_WATCH);
  const before = threadTimes(desktop.home);
  const touched = webPagesTouched(desktop.home);
  await run();
  const list = await frames(win);
  const pages = (webPagesTouched(desktop.home) - touched) / Math.max(1, list.length);
  return { frames: summary(list), cpu: cpuSince(before, threadTimes(desktop.home), list.length), pages };
}

async function round(desktop: Desktop, win: WebDriver, title: string): Promise<Phase[]> {
  await onDashboard(win, 30_000);
  await win.seeText(title, 30_000);
  await clickXPath(win, viewButton(title), `the View button of "${title}"`);
  const times = async () => win.execute<string[]>(`return [...document.querySelectorAll('[data-testid="bottom-bar"] span.tabular-nums')].map((s) => s.textContent.trim())`);
  await waitFor('the player duration', async () => ((await times())[1] ?? '00:00') !== '00:00', 120_000, 50);
  await sleep(2000);

  const open = await measured(desktop, win, async () => {
    await clickXPath(win, `//button[${xText('Transcript')}]`, 'the Transcript tab');
    await waitFor('the transcript', () => win.find('[data-testid="transcript"] p'), 20_000, 20);
    await win.evaluate('for (let i = 0; i < 20; ++i) await new Promise((r) => requestAnimationFrame(r));');
  });
  const down = await measured(desktop, win, () => scroll(win, 1200));
  const up = await measured(desktop, win, () => scroll(win, -1200));
  await clickXPath(win, '//button[@aria-label="Back"]', 'Back');
  return [open, down, up];
}

const lengths = process.argv.slice(2).map(Number).filter((h) => h > 0);
runBench({ hours: lengths.length > 0 ? lengths : [1, 3], turnsPerHour: TURNS_PER_HOUR }, async (desktop, win, notes) => {
  const fmt = (p: Phase) =>
    `${Math.round(p.frames.longest)} ms (${p.frames.over50} over 50, median ${Math.round(p.frames.median)}${p.frames.worst ? `; worst: ${p.frames.worst}` : ''})\n      cpu: ${p.cpu}\n      new memory: ${Math.round(p.pages)} pages/frame (at most about ${Math.round((p.pages * 4096) / 4 / 1000)}k px painted)`;
  for (const n of notes) {
    for (let r = 0; r < ROUNDS; ++r) {
      const load = loadavg().map((x) => x.toFixed(1)).join(' ');
      const [open, down, up] = await round(desktop, win, n.title);
      console.log(`${n.hours} h (${n.turns} turns), round ${r + 1}, load ${load}`);
      console.log(`  open tab:     ${fmt(open)}`);
      console.log(`  to the end:   ${fmt(down)}`);
      console.log(`  to the start: ${fmt(up)}`);
    }
  }
});
