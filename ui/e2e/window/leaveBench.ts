// Benchmark: what opening and leaving notes leaves behind in the real window (build/harkwell in
// WebKitGTK on a private desktop). Ten rounds: a one-hour note opened, played a moment, its
// transcript shown, then left for the dashboard; then a shorter note opened and left. After each
// return to the dashboard (and a settling pause) prints the resident and proportional memory of
// the engine's web and network processes. Asserts nothing.
//
//   cd ui && npx jiti e2e/window/leaveBench.ts [rounds]      (default: 10; needs scripts/build)
//   HARKWELL_BUILD_DIR=<other build> ...                      (another build's application)
import { clickXPath, mb, onDashboard, runBench, sleep, viewButton, xText } from './benchSession';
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

/** Opens the note titled `title`, waits for its player, plays it a moment, shows its transcript and goes back. */
async function visit(win: WebDriver, title: string): Promise<void> {
  await onDashboard(win, 30_000);
  await clickXPath(win, viewButton(title), `the View button of "${title}"`);
  await waitFor('the player duration', async () => ((await playerTimes(win))[1] ?? '00:00') !== '00:00', 120_000, 50);
  const play = await waitFor('the Play button', () => win.find('button[aria-label="Play"]'), 20_000, 50);
  await win.click(play);
  await waitFor('the player running', async () => ((await playerTimes(win))[0] ?? '00:00') >= '00:02', 30_000, 50);
  await clickXPath(win, '//button[@aria-label="Pause"]', 'Pause');
  await clickXPath(win, `//button[${xText('Transcript')}]`, 'the Transcript tab');
  await waitFor('the transcript', () => win.find('[data-testid="transcript"] p'), 20_000, 50);
  await clickXPath(win, '//button[@aria-label="Back"]', 'Back');
  await onDashboard(win, 30_000);
  await win.seeText(title, 30_000);
}

const rounds = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 10;
runBench({ hours: [1, 0.25], turnsPerHour: TURNS_PER_HOUR, promptSpeakers: true }, async (desktop, win, notes) => {
  const [long, other] = notes;
  await onDashboard(win, 30_000);
  await win.seeText(long.title, 30_000);
  await sleep(SETTLE_MS);
  const start = reading(desktop);
  const rows: { name: string; r: Reading }[] = [{ name: 'the dashboard, before any note', r: start }];
  for (let round = 1; round <= rounds; ++round) {
    await visit(win, long.title);
    await sleep(SETTLE_MS);
    rows.push({ name: `after the 1 h note, round ${round}`, r: reading(desktop) });
    await visit(win, other.title);
    await sleep(SETTLE_MS);
    rows.push({ name: `after the ${other.hours} h note, round ${round}`, r: reading(desktop) });
  }

  const first = rows[1].r;
  const last = rows[rows.length - 2].r;
  console.log('\nMemory as resident / proportional / own (not shared with any other process):');
  console.log('| on the dashboard | web | network | web + network |');
  console.log('|---|---|---|---|');
  for (const { name, r } of rows) console.log(`| ${name} | ${cell(r.web)} | ${cell(r.network)} | ${cell(sum(r))} |`);
  const [a, b] = [sum(first), sum(last)];
  console.log(`\nweb + network after the 1 h note, round ${rounds} over round 1: ${cell({ rss: b.rss - a.rss, pss: b.pss - a.pss, own: b.own - a.own })}`);
});
