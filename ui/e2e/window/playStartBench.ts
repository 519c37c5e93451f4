// Benchmark: how soon a finished note's player sounds after Play in the real window
// (build/harkwell in WebKitGTK on a private desktop), in the ways a person uses it: Play some
// time after the player became ready (on the note's first opening and when opened again), Play
// again after a pause, and Play after a click on the waveform while paused. For each, the first
// sound at the speakers after the WebDriver click, and when the page's clock (the media
// element's time) starts to move after the click reaches the page; and the longest frame from
// the click on View until Play. Prints the figures; asserts nothing.
//
//   cd ui && npx jiti e2e/window/playStartBench.ts                (needs scripts/build)
//   READY_WAITS=0.5,1,3,6,15 PAUSES=1,5,15 npx jiti e2e/window/playStartBench.ts
//   PROMPT_SPEAKERS=1 ...   keeps a silent stream of short blocks playing on the speakers (an idle
//                           null sink otherwise renders in blocks of up to two seconds)
import { closeSync, openSync, readSync } from 'node:fs';
import { join } from 'node:path';
import { clickXPath, onDashboard, runBench, sleep, viewButton } from './benchSession';
import type { Desktop } from './desktop';
import { listen } from './longMeeting';
import { waitFor, type WebDriver } from './webdriver';

const seconds = (list: string | undefined, fallback: number[]) => (list ? list.split(',').map(Number).filter((n) => n >= 0) : fallback);
const READY_WAITS = seconds(process.env.READY_WAITS, [0.5, 1, 3, 6, 15]);
const PAUSES = seconds(process.env.PAUSES, [1, 5, 15]);
/** What counts as sound, of full scale. */
const SOUND = 0.01;
/** Longest wait for a sound after Play. */
const HEARING_MS = 25_000;

/** The time (performance.now()) of the first sound on the speakers within `withinMs` of `started`, or null. */
function firstSound(env: Record<string, string>, withinMs: number): { started: Promise<void>; heard: Promise<number | null> } {
  const { ready, heard } = listen(env, withinMs / 1000, { threshold: SOUND, untilSound: true });
  return { started: ready, heard: heard.then((h) => h.firstSoundAt) };
}

// On the page: from the Play click reaching it until the media element, playing unmuted and not
// seeking, has its time moving (during the player's muted warm-up its time moves unheard).
const CLOCK_WATCH = `
  const watch = (window.__clock = { moved: null, from: null });
  document.addEventListener('click', (e) => {
    if (!e.target.closest?.('button[aria-label="Play"]')) return;
    const clicked = performance.now();
    const media = [...document.querySelectorAll('[data-testid="waveform"] *')].map((e) => e.shadowRoot?.querySelector('audio')).find(Boolean);
    let last = null;
    const poll = () => {
      const heard = !media.paused && !media.muted && !media.seeking;
      if (heard && last !== null && media.currentTime > last + 0.01) {
        watch.moved = performance.now() - clicked;
        watch.from = last;
      } else if (performance.now() - clicked < ${HEARING_MS}) {
        last = heard ? (last ?? media.currentTime) : null;
        setTimeout(poll, 5);
      }
    };
    poll();
  }, { capture: true, once: true });`;

// The longest gap between animation frames from the next click on: the page's answering while the note
// opens and its player sits ready (its muted first start and that start's end included).
const FRAME_WATCH = `
  const f = (window.__frames = { last: performance.now(), longest: 0, from: null });
  document.addEventListener('click', () => (f.from = performance.now()), { capture: true, once: true });
  const tick = (now) => {
    if (f.from !== null) f.longest = Math.max(f.longest, now - Math.max(f.last, f.from));
    f.last = now;
    if (window.__frames === f) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;

interface Row {
  use: string;
  sound: number | null;
  clock: number | null;
  /** The recording's own silence from where it played on (ms): the speech has gaps, and the first sound waits for them. */
  gap: number | null;
}

/** How long the joined recording (16-bit mono, 48 kHz) stays below the sound threshold from `seconds` on, in ms. */
function silenceFrom(file: string, seconds: number): number | null {
  const rate = 48_000;
  const block = Buffer.alloc(rate * 2 * 5);
  const fd = openSync(file, 'r');
  try {
    const read = readSync(fd, block, 0, block.length, 44 + Math.floor(seconds * rate) * 2);
    for (let i = 0; i + 1 < read; i += 2) if (Math.abs(block.readInt16LE(i)) / 32768 > SOUND) return (i / 2 / rate) * 1000;
    return null;
  } finally {
    closeSync(fd);
  }
}

const times = (win: WebDriver) => win.execute<string[]>(`return [...document.querySelectorAll('[data-testid="bottom-bar"] span.tabular-nums')].map((s) => s.textContent.trim())`);

/**
 * Plays and measures. `hearing` is the speakers' recorder: started here unless the caller
 * started it earlier (its start takes a while, which would put off the Play).
 */
async function play(desktop: Desktop, win: WebDriver, recording: string, use: string, started?: ReturnType<typeof firstSound>): Promise<Row> {
  await win.execute(CLOCK_WATCH);
  const hearing = started ?? firstSound(desktop.env, HEARING_MS);
  if (!started) {
    await hearing.started;
    await sleep(300); // the recorder of the speakers is running
  }
  const pressed = performance.now();
  await clickXPath(win, '//button[@aria-label="Play"]', 'Play');
  const heardAt = await hearing.heard;
  const clock = await waitFor('the page clock', () => win.execute<number | null>('return window.__clock.moved'), 5000, 20).catch(() => null);
  const from = await win.execute<number | null>('return window.__clock.from');
  const row = { use, sound: heardAt === null ? null : heardAt - pressed, clock, gap: from === null ? null : silenceFrom(recording, from) };
  console.log(`${row.use}: first sound ${row.sound === null ? 'none' : Math.round(row.sound)} ms, clock moving ${row.clock === null ? 'never' : Math.round(row.clock)} ms, from ${from?.toFixed(3)} s where the recording is silent ${row.gap === null ? '?' : Math.round(row.gap)} ms`);
  return row;
}

async function openNote(win: WebDriver, title: string): Promise<void> {
  await onDashboard(win, 30_000);
  await win.seeText(title, 30_000);
  await sleep(1000);
  await clickXPath(win, viewButton(title), 'View');
  await waitFor('the player duration', async () => ((await times(win))[1] ?? '00:00') !== '00:00', 120_000, 20);
}

runBench({ hours: [1], turnsPerHour: 1000, promptSpeakers: !!process.env.PROMPT_SPEAKERS }, async (desktop, win, [note]) => {
  const recording = join(desktop.localData, 'audio-recordings', `${note.slug}.wav`);
  const rows: Row[] = [];
  const sat: string[] = [];
  for (const [i, wait] of READY_WAITS.entries()) {
    await onDashboard(win, 30_000);
    const hearing = firstSound(desktop.env, HEARING_MS + 150_000);
    await hearing.started;
    await sleep(300); // the recorder of the speakers is running
    await win.execute(FRAME_WATCH);
    await openNote(win, note.title);
    await sleep(wait * 1000);
    sat.push(`${wait} s: ${Math.round(await win.execute<number>('return window.__frames.longest'))} ms`);
    rows.push(await play(desktop, win, recording, `${i === 0 ? 'first opening' : 'opened again'}, Play ${wait} s after ready`, hearing));
    await sleep(1000);
    await clickXPath(win, '//button[@aria-label="Pause"]', 'Pause');
    if (i < READY_WAITS.length - 1) await clickXPath(win, '//button[@aria-label="Back"]', 'Back');
  }
  for (const pause of PAUSES) {
    await sleep(pause * 1000);
    rows.push(await play(desktop, win, recording, `Play after a pause of ${pause} s`));
    await sleep(2000);
    await clickXPath(win, '//button[@aria-label="Pause"]', 'Pause');
  }
  await sleep(1000);
  await clickXPath(win, '//*[@data-testid="waveform"]', 'the waveform');
  await waitFor('the seek', async () => (await times(win))[0] !== '00:00' && (await times(win))[0] !== '00:01', 10_000, 20).catch(() => {});
  await sleep(1000);
  rows.push(await play(desktop, win, recording, 'Play 1 s after a click on the waveform while paused'));
  await clickXPath(win, '//button[@aria-label="Pause"]', 'Pause');

  const ms = (v: number | null) => (v === null ? `none in ${HEARING_MS / 1000} s` : `${(v / 1000).toFixed(2)} s`);
  const less = (r: Row) => (r.sound === null || r.gap === null ? '-' : `${((r.sound - r.gap) / 1000).toFixed(2)} s`);
  console.log(`\n| use${process.env.PROMPT_SPEAKERS ? ' (speakers kept prompt)' : ''} | first sound after Play (WebDriver click) | the recording's silence where it plays on | first sound less that silence | page clock moving after the click |`);
  console.log('|---|---|---|---|---|');
  for (const r of rows) console.log(`| ${r.use} | ${ms(r.sound)} | ${r.gap === null ? '?' : `${(r.gap / 1000).toFixed(2)} s`} | ${less(r)} | ${ms(r.clock)} |`);
  console.log(`\nlongest frame from the click on View until Play, by how long the player sat ready: ${sat.join(', ')}`);
});
