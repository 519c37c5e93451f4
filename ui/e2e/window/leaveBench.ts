// Benchmark: what opening and leaving notes leaves behind in the real window (build/harkwell in
// WebKitGTK on a private desktop). Ten rounds: a one-hour note opened, played two seconds, its
// transcript shown, then left for the dashboard; then each shorter note opened and left alike.
// After each return to the dashboard (and a settling pause) prints the resident and proportional
// memory of the engine's web and network processes, and what of the page is still in its
// document. Asserts nothing.
//
//   cd ui && npx jiti e2e/window/leaveBench.ts [rounds]      (default: 10; needs scripts/build)
//   SHORT_NOTES=2 ...                                         (shorter notes per round, up to 4; default 1)
//   MAPS=1 ...                                                (the web process's growth by mapping, and
//                                                             what its C allocator gives back when asked: gdb)
//   VISIT=transcript ... / VISIT=open ...                    (a visit without playing / that only opens
//                                                             the note and leaves)
//   VISIT=bare ...                                            (no note page: on the dashboard, an <audio>
//                                                             of the note's recording alone, played two
//                                                             seconds and let go: the engine's share)
//   SHOTS=<dir> ...                                           (a screenshot of each note's player after its
//                                                             Pause, in the first two rounds)
//   HEAPTRACK=<file> ...                                      (what the web process allocates with malloc
//                                                             after round 1 and still holds at the end)
//   JSC_useJIT=false ...                                      (and the engine's other variables: passed on)
//   HARKWELL_BUILD_DIR=<other build> ...                      (another build's application)
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { clickXPath, mb, onDashboard, runBench, sleep, viewButton, xText, type FinishedNote } from './benchSession';
import type { Desktop } from './desktop';
import { engineProcesses } from './longMeeting';
import { waitFor, type WebDriver } from './webdriver';

const TURNS_PER_HOUR = 1000;
/** How long the dashboard sits before its memory is read: the engine collects garbage on timers. */
const SETTLE_MS = 8000;

type Kind = 'rss' | 'pss' | 'own';
type Memory = Record<Kind, number>;
interface Reading {
  web: Memory;
  network: Memory;
}

function reading(desktop: Desktop): Reading {
  const r: Reading = { web: { rss: 0, pss: 0, own: 0 }, network: { rss: 0, pss: 0, own: 0 } };
  for (const p of engineProcesses(desktop.home)) for (const k of ['rss', 'pss', 'own'] as const) r[p.kind][k] += p[k];
  return r;
}

const sum = (r: Reading): Memory => ({ rss: r.web.rss + r.network.rss, pss: r.web.pss + r.network.pss, own: r.web.own + r.network.own });
const cell = (m: Memory) => `${mb(m.rss)} / ${mb(m.pss)} / ${mb(m.own)}`;
const playerTimes = (win: WebDriver) =>
  win.execute<string[]>(`return [...document.querySelectorAll('[data-testid="bottom-bar"] span.tabular-nums')].map((s) => s.textContent.trim())`);
/** The player's clock ("m:ss", "00:00" at the start) in seconds: as text, "0:01" sorts after "00:02". */
const clockSeconds = (text: string) => text.split(':').reduce((acc, part) => acc * 60 + Number(part), 0);
/** Seconds each visit plays. */
const PLAY_SECONDS = 2;

/** The engine's web process of this desktop's application, if it runs. */
const webProcess = (desktop: Desktop) => engineProcesses(desktop.home).find((p) => p.kind === 'web');

/**
 * The web process's resident memory (bytes) by what is mapped: a file's name, [heap] (the main
 * allocator's), memfd:<name>, or anonymous mappings by the size of their region (the allocators'
 * arenas and the script engine's heap are regions of their own sizes).
 */
function webMappings(desktop: Desktop): Map<string, number> {
  const byName = new Map<string, number>();
  const web = webProcess(desktop);
  if (!web) return byName;
  let name = '';
  for (const line of readFileSync(`/proc/${web.pid}/smaps`, 'utf8').split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (head) {
      const size = (parseInt(head[2], 16) - parseInt(head[1], 16)) / 2 ** 20;
      name = head[3] ? head[3].replace(/.*\//, '') : `anonymous, regions of ${size >= 1 ? `${Math.round(size)} MB` : 'under 1 MB'}`;
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (rss) byName.set(name, (byName.get(name) ?? 0) + Number(rss[1]) * 1024);
  }
  return byName;
}

/** The elements in the document (a note's page left behind shows here). */
const pageParts = (win: WebDriver) => win.execute<number>(`return document.getElementsByTagName('*').length`);

/** The web process's threads (a media pipeline left running shows here). */
function webThreads(desktop: Desktop): number | undefined {
  const web = webProcess(desktop);
  try {
    return web ? Number(/^Threads:\s+(\d+)/m.exec(readFileSync(`/proc/${web.pid}/status`, 'utf8'))?.[1]) : undefined;
  } catch {
    return undefined;
  }
}

/** The player's clock after each visit's Pause. */
const playedSeconds: number[] = [];

/** What a visit does once the player is ready (see VISIT above). */
const visitKind = (['play', 'transcript', 'open', 'bare'] as const).find((k) => k === process.env.VISIT) ?? 'play';

/**
 * VISIT=bare: an element of the dashboard's document with the note's recording, as the player
 * gets it from the native side, played two seconds by its own time, then emptied and removed.
 */
async function bareVisit(desktop: Desktop, win: WebDriver, note: FinishedNote): Promise<void> {
  await onDashboard(win, 30_000);
  const file = join(desktop.localData, 'audio-recordings', `${note.slug}.wav`);
  const at = await win.evaluate<number>(
    `const media = document.createElement('audio');
     media.preload = 'metadata';
     media.src = await window.__DESKTOP__.core.invoke('get_recording_url', { filepath: args[0] });
     document.body.append(media);
     await media.play();
     for (const end = Date.now() + 20000; media.currentTime < args[1]; await new Promise((r) => setTimeout(r, 50)))
       if (Date.now() > end) throw new Error('the element did not play ' + args[1] + ' s');
     media.pause();
     const at = media.currentTime;
     media.removeAttribute('src');
     media.load();
     media.remove();
     return at;`,
    file,
    PLAY_SECONDS,
  );
  playedSeconds.push(Math.floor(at));
}

/**
 * Opens the note titled `title`, waits for its player, plays it two seconds, shows its transcript
 * and goes back (less with VISIT).
 */
async function visit(win: WebDriver, title: string, paused?: () => void): Promise<void> {
  await onDashboard(win, 30_000);
  await clickXPath(win, viewButton(title), `the View button of "${title}"`);
  await waitFor('the player duration', async () => ((await playerTimes(win))[1] ?? '00:00') !== '00:00', 120_000, 50);
  if (visitKind === 'play') {
    const play = await waitFor('the Play button', () => win.find('button[aria-label="Play"]'), 20_000, 50);
    await win.click(play);
    await waitFor(`the player at ${PLAY_SECONDS} s`, async () => clockSeconds((await playerTimes(win))[0] ?? '00:00') >= PLAY_SECONDS, 30_000, 50);
    await clickXPath(win, '//button[@aria-label="Pause"]', 'Pause');
    playedSeconds.push(clockSeconds((await playerTimes(win))[0] ?? '00:00'));
    paused?.();
  }
  if (visitKind !== 'open') {
    await clickXPath(win, `//button[${xText('Transcript')}]`, 'the Transcript tab');
    await waitFor('the transcript', () => win.find('[data-testid="transcript"] p'), 20_000, 50);
  } else await sleep(1500);
  await clickXPath(win, '//button[@aria-label="Back"]', 'Back');
  await onDashboard(win, 30_000);
  await win.seeText(title, 30_000);
}

const rounds = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 10;
const shortNotes = Number(process.env.SHORT_NOTES) > 0 ? Number(process.env.SHORT_NOTES) : 1;
/** The shorter notes' lengths (each its own title). */
const shortHours = [0.25, 0.1, 0.05, 0.02].slice(0, shortNotes);

runBench({ hours: [1, ...shortHours], turnsPerHour: TURNS_PER_HOUR, promptSpeakers: true }, async (desktop, win, notes) => {
  const [long, ...others] = notes;
  await onDashboard(win, 30_000);
  await win.seeText(long.title, 30_000);
  await sleep(SETTLE_MS);
  const start = reading(desktop);
  let maps: Map<string, number> | null = null;
  const rows: { name: string; r: Reading; page?: number; threads?: number }[] = [
    { name: 'the dashboard, before any note', r: start, page: await pageParts(win), threads: webThreads(desktop) },
  ];
  let round = 0;
  const shot = (note: FinishedNote) => () => round <= 2 && desktop.keepScreenshot(process.env.SHOTS, `round-${round}-${note.hours}h`);
  const go = (note: FinishedNote) => (visitKind === 'bare' ? bareVisit(desktop, win, note) : visit(win, note.title, shot(note)));
  for (round = 1; round <= rounds; ++round) {
    await go(long);
    await sleep(SETTLE_MS);
    rows.push({ name: `after the 1 h note, round ${round}`, r: reading(desktop), page: await pageParts(win), threads: webThreads(desktop) });
    if (process.env.MAPS && round === 1) maps = webMappings(desktop);
    if (process.env.HEAPTRACK && round === 1) {
      // Attached now, so that start-up and the first visit's lasting caches are not counted.
      const web = webProcess(desktop);
      if (web) spawn('heaptrack', ['-o', process.env.HEAPTRACK, '-p', String(web.pid)], { stdio: 'inherit' });
      await sleep(15000);
    }
    for (const other of others) {
      await go(other);
      await sleep(SETTLE_MS);
      rows.push({ name: `after the ${other.hours} h note, round ${round}`, r: reading(desktop), page: await pageParts(win), threads: webThreads(desktop) });
    }
  }

  if (process.env.HEAPTRACK) {
    // Stopped while the page is still open: what it reports as leaked is what the rounds after the
    // first left allocated.
    const web = webProcess(desktop);
    const stop = ['-iex', 'set auto-solib-add off', '-ex', 'sharedlibrary libheaptrack_inject', '-ex', 'call (void) heaptrack_stop()', '-ex', 'detach'];
    if (web) execFileSync('gdb', ['--batch-silent', '-n', '-p', String(web.pid), ...stop], { stdio: 'ignore', timeout: 120_000 });
    await sleep(5000);
  }
  const first = rows[1].r;
  const last = rows[rows.length - 1 - others.length].r;
  console.log('\nMemory as resident / proportional / own (not shared with any other process):');
  console.log('| on the dashboard | web | network | web + network | elements in the document | web threads |');
  console.log('|---|---|---|---|---|---|');
  for (const { name, r, page, threads } of rows)
    console.log(`| ${name} | ${cell(r.web)} | ${cell(r.network)} | ${cell(sum(r))} | ${page ?? ''} | ${threads ?? ''} |`);
  const [f, l] = [sum(rows[1 + others.length].r), sum(rows[rows.length - 1].r)];
  console.log(`web + network after the last note, round ${rounds} over round 1: ${cell({ rss: l.rss - f.rss, pss: l.pss - f.pss, own: l.own - f.own })}`);
  if (maps) {
    const now = webMappings(desktop);
    const grown = [...new Set([...maps.keys(), ...now.keys()])].map((k) => ({ k, d: (now.get(k) ?? 0) - (maps!.get(k) ?? 0) }));
    console.log(`\nThe web process's resident growth by mapping, after the 1 h note of round 1 to the end:`);
    for (const { k, d } of grown.sort((x, y) => Math.abs(y.d) - Math.abs(x.d)).slice(0, 12)) console.log(`  ${mb(d).padStart(7)}  ${k}`);
    // What the C allocator holds (malloc_info: its arenas' size and their free part), and what
    // malloc_trim hands back of it.
    const web = webProcess(desktop);
    if (web) {
      const info = join(desktop.root, 'malloc-info.xml');
      const gdb = ['-ex', `set $f = (void *) fopen("${info}", "w")`, '-ex', 'call (int) malloc_info(0, $f)', '-ex', 'call (int) fclose($f)', '-ex', 'call (int) malloc_trim(0)'];
      execFileSync('gdb', ['-p', String(web.pid), '-batch', '-nx', ...gdb], { stdio: 'ignore', timeout: 120_000 });
      const xml = readFileSync(info, 'utf8');
      const arenas = Number([...xml.matchAll(/<system type="current" size="(\d+)"\/>/g)].at(-1)?.[1] ?? 0);
      const free = [...xml.matchAll(/<total type="(?:fast|rest)" count="\d+" size="(\d+)"\/>/g)].slice(-2).reduce((n, m) => n + Number(m[1]), 0);
      const after = webMappings(desktop);
      const sumOf = (m: Map<string, number>) => [...m.values()].reduce((x, y) => x + y, 0);
      console.log(`The web process's C allocator: ${mb(arenas)} in its arenas, ${mb(free)} of it free; malloc_trim(0) then gives back ${mb(sumOf(now) - sumOf(after))}`);
    }
  }
  const [a, b] = [sum(first), sum(last)];
  if (playedSeconds.length > 0) console.log(`\nThe player's clock after Pause: ${Math.min(...playedSeconds)}-${Math.max(...playedSeconds)} s over ${playedSeconds.length} visits`);
  console.log(`\nweb + network after the 1 h note, round ${rounds} over round 1: ${cell({ rss: b.rss - a.rss, pss: b.pss - a.pss, own: b.own - a.own })}`);
});
