// Benchmark: a long meeting processed end to end in the real window (build/harkwell in
// WebKitGTK on a private desktop) with the fixture models the window suite downloads. A note
// waits "Not processed" with two recordings of generated speech; opening it transcribes them,
// summarises the transcript in parts and then from their summaries, titles it, and a chat
// question is answered. Prints how long each stage took, the CPU time of the application and of
// the page's web process in each, the native commands that took long and the page's frames that
// came late, and the memory of the application and of the engine's web and network processes;
// and, for the end of the processing (title, unload, removal of the split recordings, reload of
// the page's data) that runs while the player gets ready, the longest frame from the transcript
// shown until a second after the player is ready, with the CPU time of the page's thread and of
// the application's main thread meanwhile and every command and late frame of that span. Keeps
// screenshots of the finished note. Asserts nothing but that each stage ends.
//
//   cd ui && npx jiti e2e/window/longMeetingRun.ts [minutes ...]   (default: 180; needs scripts/build)
//   HARKWELL_WINDOW_SHOTS=<dir> keeps the screenshots (default: a folder under /tmp, printed)
//   HARKWELL_BUILD_DIR=<dir> runs another build (an older one beside this, for instance)
//   HARKWELL_PERF_WEB=<file> records the page's web process with perf (wall-clock stamps) while
//     the note processes; the end span's times are printed for `perf script --time`
//   HARKWELL_PERF_DWARF=1 records only the page's thread, with DWARF call chains (the engine's
//     libraries keep no frame pointers)
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { startFakeServices } from '../account/fakeServices';
import { INSERT_NOTE_SQL, clickXPath as clickXPathEvery, loadAfresh, mb, notesDb, onDashboard, passedEnv, settingsEnv, signInWithModels, sleep, viewButton, xText } from './benchSession';
import { Desktop } from './desktop';
import { engineMemory, voices, writeSplitRecordings } from './longMeeting';
import { waitFor, type WebDriver } from './webdriver';

const QUESTION = ' When is the budget review, and who joins the call next Tuesday?';

const secs = (ms: number) => `${(ms / 1000).toFixed(1)} s`;
const clickXPath = (win: WebDriver, xpath: string, what: string) => clickXPathEvery(win, xpath, what, 30_000, 100);

// In the page: every progress line with the time it first showed, and every native command
// with its count and time (llm_count_tokens also with how many texts and characters it measured).
const WATCH = `
  window.__run = { progress: [], calls: {}, log: [] };
  const seen = new Set();
  const note = () => {
    for (const sel of ['[data-testid="summary-progress"]', '[data-testid="bottom-bar"]']) {
      const el = document.querySelector(sel);
      for (const text of (el ? el.textContent : '').match(/Transcribing\\.\\.\\.|Summarising(\\.\\.\\.| part \\d+ of \\d+| the \\d+ parts together| the parts together: \\d+ of \\d+)/g) ?? [])
        if (!seen.has(text)) { seen.add(text); window.__run.progress.push({ text, at: Date.now() }); }
    }
  };
  // The page's own clock: the longest gap between display frames since the last reset.
  window.__frames = { last: performance.now(), longest: 0 };
  window.__run.gaps = [];
  // From the transcript shown (the finished view's Transcript tab) until a second after the
  // player is ready (its duration and waveform): the end of the processing runs meanwhile.
  const end = (window.__run.end = { view: 0, ready: 0, longest: 0, gaps: [] });
  const tick = () => {
    const now = performance.now();
    const gap = now - window.__frames.last;
    if (gap > 150 && window.__run.gaps.length < 10000) window.__run.gaps.push([Date.now() - gap, Math.round(gap)]);
    window.__frames.longest = Math.max(window.__frames.longest, gap);
    window.__frames.last = now;
    if (!end.view && [...document.querySelectorAll('[data-testid="ai-panel"] button')].some((b) => b.textContent.trim() === 'Transcript')) end.view = now;
    if (end.view && !end.ready) {
      const bar = document.querySelector('[data-testid="bottom-bar"]');
      const times = bar ? [...bar.querySelectorAll('span.tabular-nums')].map((s) => s.textContent.trim()) : [];
      const host = bar?.querySelector('[data-testid="waveform"] > div');
      const drawn = [...(host?.shadowRoot?.querySelectorAll('canvas') ?? [])].some((c) => c.width > 0);
      if ((times[1] ?? '00:00') !== '00:00' && drawn) end.ready = now;
    }
    if (end.view && now - gap >= end.view && (!end.ready || now - gap <= end.ready + 1000)) {
      end.longest = Math.max(end.longest, gap);
      if (gap > 50) end.gaps.push([Date.now() - gap, Math.round(gap)]);
    }
    requestAnimationFrame(tick);
  };
  const log = console.log.bind(console);
  console.log = (...a) => { if (window.__run.log.length < 10000) window.__run.log.push(['log: ' + String(a[0]).slice(0, 60), Date.now(), 0]); log(...a); };
  requestAnimationFrame(tick);
  document.addEventListener('click', () => (window.__run.clickedAt = Date.now()), true);
  window.__runWatch = new MutationObserver(note);
  window.__runWatch.observe(document.body, { subtree: true, childList: true, characterData: true });
  const core = window.__DESKTOP__.core;
  const invoke = core.invoke.bind(core);
  core.invoke = async (cmd, args, options) => {
    const started = Date.now();
    try {
      return await invoke(cmd, args, options);
    } finally {
      const c = (window.__run.calls[cmd] ??= { n: 0, ms: 0, texts: 0, chars: 0 });
      c.n++;
      c.ms += Date.now() - started;
      if (cmd === 'llm_count_tokens') {
        c.texts += args.texts.length;
        c.chars += args.texts.reduce((n, t) => n + t.length, 0);
      }
      if (window.__run.log.length < 10000) window.__run.log.push([cmd, started, Date.now() - started]);
    }
  };`;

interface Progress {
  text: string;
  at: number;
}
interface Calls {
  [cmd: string]: { n: number; ms: number; texts: number; chars: number };
}

/** Resident memory of a process now, and its peak so far (bytes). */
function residentOf(pid: number): { rss: number; hwm: number } {
  try {
    const s = readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (key: string) => Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(s)?.[1] ?? 0) * 1024;
    return { rss: kb('VmRSS'), hwm: kb('VmHWM') };
  } catch {
    return { rss: 0, hwm: 0 };
  }
}

/** CPU milliseconds used so far by one thread (`tid` of process `pid`). */
function threadCpu(pid: number, tid: number): number {
  try {
    const f = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(f[11]) + Number(f[12])) * 10;
  } catch {
    return 0;
  }
}

/** CPU seconds used so far by the processes of `pids`. */
function cpuOf(pids: number[]): number {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const f = readFileSync(`/proc/${pid}/stat`, 'utf8').slice(readFileSync(`/proc/${pid}/stat`, 'utf8').lastIndexOf(')') + 2).split(' ');
      ticks += Number(f[11]) + Number(f[12]);
    } catch {
      /* gone meanwhile */
    }
  }
  return ticks / 100;
}

async function run(minutes: number, shots: string): Promise<void> {
  const services = await startFakeServices();
  const desktop = new Desktop();
  let win: WebDriver | undefined;
  const stamp = (what: string) => console.log(`[${new Date().toISOString().slice(11, 19)}] ${minutes} min: ${what}`);
  try {
    await desktop.begin({ env: { ...settingsEnv(services.settings), ...passedEnv() } });
    win = await desktop.launch();
    const w = win;
    await signInWithModels(desktop, w, 100);

    // A meeting the recorder left unprocessed: its note and its two recordings.
    const datetime = '2025-01-01 09:00:00';
    const slug = createHash('sha256').update(`${datetime} ${minutes}`).digest('hex');
    const title = `Meeting of ${minutes} minutes`;
    const data = (...p: string[]) => join(desktop.localData, ...p);
    mkdirSync(data('audio-recordings'), { recursive: true });
    const mic = data('audio-recordings', `mic-${slug}.wav`);
    const sys = data('audio-recordings', `sys-${slug}.wav`);
    writeSplitRecordings(voices(desktop.root), mic, sys, minutes * 60);
    writeFileSync(data('notes', `${slug}_note.md`), '<p>Notes</p>');
    const sql = await notesDb(w);
    await sql('execute', INSERT_NOTE_SQL, [title, datetime, 'default', slug, null]);
    const titleNow = async () => (await sql<{ title: string }[]>('select', 'SELECT title FROM transcriptions WHERE slug = ?', [slug]))[0]?.title;
    await loadAfresh(w, '/private/dashboard');
    await onDashboard(w, 60_000);
    await w.seeText('Not processed', 30_000);
    stamp(`recordings of ${mb(statSync(mic).size + statSync(sys).size)} written; opening the note`);

    const app = desktop.harkwellPids()[0];
    const webBefore = engineMemory(desktop.home);
    const nativeBefore = residentOf(app).rss;
    let webPeak = webBefore;
    let nativePeak = nativeBefore;
    const sampler = setInterval(() => {
      webPeak = Math.max(webPeak, engineMemory(desktop.home));
      nativePeak = Math.max(nativePeak, residentOf(app).rss);
    }, 250);

    const rowsBefore: [string, string][] = [];
    await w.execute(WATCH);
    // The page idle on the dashboard, for comparison with the busy page below.
    const web = desktop.webProcessPids();
    const perfFile = process.env.HARKWELL_PERF_WEB;
    const sampling = process.env.HARKWELL_PERF_DWARF ? ['--call-graph', 'dwarf,16384', '-F', '499', '-t'] : ['-g', '-F', '997', '-p'];
    const perf = perfFile ? spawn('perf', ['record', '-q', '-k', 'CLOCK_REALTIME', ...sampling, String(web[0]), '-o', perfFile], { stdio: 'ignore' }) : null;
    const idleFrom = [cpuOf([app]), cpuOf(web), Date.now()];
    await sleep(10_000);
    const idle = await w.execute<[number, number][]>('return window.__run.gaps');
    rowsBefore.push(['page idle on the dashboard for 10 s: application CPU, web process CPU, frames 500 ms or more apart', `${(cpuOf([app]) - idleFrom[0]).toFixed(1)} s, ${(cpuOf(web) - idleFrom[1]).toFixed(1)} s, ${idle.filter(([, ms]) => ms >= 500).length} (longest ${Math.max(0, ...idle.map(([, ms]) => ms))} ms)`]);
    // The page's thread (the web process's main thread): its CPU time, sampled with the time.
    // The same of the application's main thread, the engine's UI process thread.
    // And the web process's resident memory: a drop in it is the engine giving back what its
    // garbage collector freed.
    const pageCpu: [number, number, number, number][] = [];
    const pageSampler = setInterval(() => pageCpu.push([Date.now(), threadCpu(web[0], web[0]), threadCpu(app, app), residentOf(web[0]).rss]), 20);
    const pageCpuBetween = (from: number, to: number) => {
      const at = (t: number) => pageCpu.find(([when]) => when >= t) ?? pageCpu.at(-1) ?? [0, 0, 0, 0];
      const inside = pageCpu.filter(([when]) => when >= from && when <= to).map(([, , , rss]) => rss);
      return [at(to)[1] - at(from)[1], at(to)[2] - at(from)[2], at(from)[3], Math.max(0, ...inside), Math.min(...inside), at(to)[3]];
    };
    const cpuAt = new Map<string, [number, number]>();
    cpuAt.set('opened', [cpuOf([app]), cpuOf(web)]);
    const opened = Date.now();
    await clickXPath(w, viewButton('Not processed'), 'the View button of the unprocessed note');
    const summaryFile = data('notes', `${slug}_summary.md`);
    let summarised = 0;
    let titled = 0;
    let lastProgress = '';
    // The transcription's own steps, as the application prints them.
    const steps = ['Step 1: Loading audio files', 'Step 2: Detecting speech segments', 'Step 4: Transcribing conversation turns', 'Step 5: Saving merged audio', 'Transcript saved to'];
    const outputFrom = desktop.output.length;
    const stepAt = new Map<string, number>();
    await waitFor('the summary and the title', async () => {
      const progress = await w.execute<Progress[]>('return window.__run.progress');
      const latest = progress.at(-1)?.text ?? '';
      if (latest !== lastProgress) stamp((lastProgress = latest));
      const out = desktop.output.slice(outputFrom);
      for (const step of steps) {
        if (stepAt.has(step) || !out.includes(step)) continue;
        stepAt.set(step, Date.now());
        cpuAt.set(step, [cpuOf([app]), cpuOf(web)]);
      }
      if (!summarised && existsSync(summaryFile) && readFileSync(summaryFile, 'utf8').trim() !== '') {
        summarised = Date.now();
        stamp('summary saved');
      }
      if (summarised && !titled && (await titleNow()) !== title) {
        titled = Date.now();
        cpuAt.set('titled', [cpuOf([app]), cpuOf(web)]);
        stamp('titled');
      }
      return titled > 0;
    }, minutes * 60_000 + 600_000, 250);
    const progress = await w.execute<Progress[]>('window.__runWatch.disconnect(); return window.__run.progress');
    const processingCalls = await w.execute<Calls>('const c = window.__run.calls; window.__run.calls = {}; return c');
    await waitFor('the split recordings removed', () => !existsSync(mic) && !existsSync(sys), 60_000, 250);
    const readyAt = await waitFor('the player ready', () => w.execute<number>('return window.__run.end.ready'), 60_000, 100);
    await waitFor('a second after the player is ready', () => w.execute<boolean>(`return performance.now() > ${readyAt} + 1100`), 10_000, 100);
    const end = await w.execute<{ view: number; ready: number; longest: number; gaps: [number, number][]; origin: number }>('return { ...window.__run.end, origin: performance.timeOrigin }');
    const endSpan = [end.origin + end.view - 3000, end.origin + end.ready + 1000];
    clearInterval(pageSampler);
    const endPageCpu = pageCpuBetween(end.origin + end.view, end.origin + end.ready + 1000);
    perf?.kill('SIGINT');
    if (perf) console.log(`perf: the end span is ${(endSpan[0] / 1000 + 3).toFixed(3)},${(endSpan[1] / 1000).toFixed(3)} (perf script --time)`);
    const endLoad = loadavg().map((l) => l.toFixed(2)).join(', ');
    await clickXPath(w, `//*[@role='tab'][${xText('Summary')}]`, 'the Summary tab');
    await sleep(500);
    writeFileSync(join(shots, `${minutes}min-1-summary.png`), desktop.screenshot());

    // A question on it, answered from the summary and what fits of the transcript.
    const input = await waitFor('the chat input', () => w.find('[data-testid="chat-input"] textarea'));
    await w.click(input);
    await w.type(input, QUESTION);
    const chatFile = data('notes', `${slug}_chat.json`);
    await w.execute('window.__frames.longest = 0; window.__frames.last = performance.now();');
    cpuAt.set('asked', [cpuOf([app]), cpuOf(web)]);
    await clickXPath(w, '//button[@aria-label="Send"]', 'Send');
    const asked = await w.execute<number>('return window.__run.clickedAt');
    await waitFor('the answer', () => existsSync(chatFile) && readFileSync(chatFile, 'utf8').includes('"role":"assistant"'), 300_000, 100);
    const answered = Date.now();
    cpuAt.set('answered', [cpuOf([app]), cpuOf(web)]);
    const chatLongestFrame = await w.execute<number>('return window.__frames.longest');
    const chatCalls = await w.execute<Calls>('return window.__run.calls');
    const pageLog = await w.execute<[string, number, number][]>('return [...window.__run.log, ...window.__run.gaps.map(([at, ms]) => ["no frame", at, ms])]');
    const chat = JSON.parse(readFileSync(chatFile, 'utf8')) as { role: string; text: string }[];
    await sleep(500);
    writeFileSync(join(shots, `${minutes}min-2-chat.png`), desktop.screenshot());

    // The transcript's last turn.
    await clickXPath(w, `//button[${xText('Transcript')}]`, 'the Transcript tab');
    await waitFor('the transcript', () => w.find('[data-testid="transcript"]'), 20_000);
    for (let i = 0; i < 20; ++i) {
      await w.execute(`const t = document.querySelector('[data-testid="transcript"]'); t.scrollTop = t.scrollHeight;`);
      await sleep(150);
    }
    writeFileSync(join(shots, `${minutes}min-3-transcript-end.png`), desktop.screenshot());
    clearInterval(sampler);
    const nativeHwm = residentOf(app).hwm;
    const webAfter = engineMemory(desktop.home);

    // The figures.
    const at = (re: RegExp) => progress.find((p) => re.test(p.text))?.at;
    const summarising = at(/^Summarising\.\.\.$/) ?? opened;
    const firstPart = at(/^Summarising part 1 of/);
    const together = progress.filter((p) => /^Summarising the (\d+ )?parts together/.test(p.text));
    const parts = Number(/^Summarising part 1 of (\d+)/.exec(progress.find((p) => /^Summarising part 1 of/.test(p.text))?.text ?? '')?.[1] ?? 0);
    const transcript = JSON.parse(readFileSync(data('transcriptions', `${slug}.json`), 'utf8')) as { full_conversation: string; turns: unknown[] };
    const rows: [string, string][] = [...rowsBefore];
    const cpu = (from: string, to: string) => {
      const a = cpuAt.get(from);
      const b = cpuAt.get(to);
      return a && b ? `application ${(b[0] - a[0]).toFixed(1)} s, web process ${(b[1] - a[1]).toFixed(1)} s` : 'not seen';
    };
    rows.push(['CPU during the transcription (to the transcript saved)', cpu('opened', 'Transcript saved to')]);
    rows.push(['CPU during the summary and title', cpu('Transcript saved to', 'titled')]);
    rows.push(['CPU from the title to the chat question', cpu('titled', 'asked')]);
    rows.push(['CPU during the chat question', cpu('asked', 'answered')]);
    rows.push(['meeting', `${minutes} min, ${transcript.turns.length} turns, ${transcript.full_conversation.length} characters of transcript`]);
    rows.push(['transcription (open to "Summarising...")', secs(summarising - opened)]);
    const marks: [string, number][] = [['opened', opened], ...steps.filter((k) => stepAt.has(k)).map((k): [string, number] => [k, stepAt.get(k)!]), ['"Summarising..."', summarising]];
    for (let i = 1; i < marks.length; ++i) rows.push([`  ${marks[i - 1][0]} to ${marks[i][0]} (seen in the output every 250 ms)`, secs(marks[i][1] - marks[i - 1][1])]);
    if (firstPart) {
      rows.push(['planning the parts ("Summarising..." to part 1)', secs(firstPart - summarising)]);
      rows.push([`${parts} parts summarised`, secs((together[0]?.at ?? summarised) - firstPart)]);
      const rounds = together.filter((p) => /: \d+ of \d+$/.test(p.text));
      rows.push([`summary of the parts (${together.length} progress lines, ${rounds.length} of them in rounds)`, secs(summarised - (together[0]?.at ?? summarised))]);
    } else {
      rows.push(['summary in one prompt', secs(summarised - summarising)]);
    }
    rows.push(['title (summary saved to title saved)', secs(titled - summarised)]);
    rows.push(['load average (1, 5, 15 min) then', endLoad]);
    rows.push(['player ready after the transcript is shown', secs(end.ready - end.view)]);
    rows.push(['longest frame from the transcript shown until 1 s after the player is ready', `${Math.round(end.longest)} ms`]);
    rows.push(["the page's thread's CPU time meanwhile, the application's main thread's", `${endPageCpu[0]} ms, ${endPageCpu[1]} ms`]);
    rows.push(['web process memory meanwhile: at the start, highest, lowest, at the end', endPageCpu.slice(2).map(mb).join(', ')]);
    rows.push(['chat question (its click in the page) to its answer on disk', secs(answered - asked)]);
    rows.push(['longest frame in the page meanwhile', `${Math.round(chatLongestFrame)} ms`]);
    rows.push(['chat answer', JSON.stringify(chat.at(-1)?.text ?? '')]);
    for (const [name, c] of [['processing', processingCalls], ['chat', chatCalls]] as const) {
      const slow = Object.entries(c).filter(([, v]) => v.ms >= 100).sort((a, b) => b[1].ms - a[1].ms);
      for (const [cmd, v] of slow) {
        const texts = cmd === 'llm_count_tokens' ? `, ${v.texts} texts of ${Math.round(v.chars / 1000)} k characters` : '';
        rows.push([`${name}: ${cmd}`, `${v.n} calls${texts}, ${secs(v.ms)}`]);
      }
    }
    rows.push(['application memory: before, peak sampled, peak (VmHWM)', `${mb(nativeBefore)}, ${mb(nativePeak)}, ${mb(nativeHwm)}${nativeHwm >= 2 ** 30 ? ' (over 1 GB)' : ''}`]);
    rows.push(['web + network process memory: before, peak, after', `${mb(webBefore)}, ${mb(webPeak)}, ${mb(webAfter)}`]);
    console.log(`\n| ${minutes} min meeting | figure |\n|---|---|`);
    for (const [k, v] of rows) console.log(`| ${k} | ${v} |`);
    // What took long meanwhile: commands of 100 ms or more (but the many of the summary's
    // parts), page frames 500 ms or more apart, the application's steps and the progress lines.
    const timeline: [number, number, string][] = [
      ...pageLog.filter(([what, at, ms]) => (what === 'no frame' ? ms >= 500 : (ms >= 100 && !/^llm_(chat|reset)$/.test(what)) || (at >= endSpan[0] && at <= endSpan[1]))).map(([what, at, ms]): [number, number, string] => [at, ms, what]),
      [end.origin + end.view, 0, 'shown: the finished view with its Transcript tab'],
      [end.origin + end.ready, 0, 'shown: the player ready'],
      ...end.gaps.map(([at, ms]): [number, number, string] => [at, ms, `frame over 50 ms while the player gets ready (page's thread on the CPU ${pageCpuBetween(at, at + ms)[0]} ms of it)`]),
      ...[...stepAt].map(([step, at]): [number, number, string] => [at, 0, `output: ${step}`]),
      ...progress.filter((p) => !/part \d+ of/.test(p.text)).map((p): [number, number, string] => [p.at, 0, `shown: ${p.text}`]),
      [summarised, 0, 'summary saved'],
      [titled, 0, 'title saved'],
      [asked, 0, 'chat question sent'],
      [answered, 0, 'chat answer saved'],
    ];
    console.log(`\ntimeline (s after opening the note at ${opened} ms since the epoch, duration):`);
    for (const [at, ms, what] of timeline.sort((a, b) => a[0] - b[0])) console.log(`  ${((at - opened) / 1000).toFixed(2).padStart(8)} s  ${ms ? `${ms} ms`.padStart(8) : ''.padStart(8)}  ${what}`);
    console.log(`screenshots in ${shots}`);
  } catch (e) {
    try {
      writeFileSync(join(shots, `${minutes}min-failed.png`), desktop.screenshot());
    } catch {
      // the screen could not be taken: the output below still says what happened
    }
    writeFileSync(join(shots, `${minutes}min-output.txt`), desktop.output);
    throw e;
  } finally {
    await desktop.end(win);
    await services.close();
  }
}

async function main(): Promise<void> {
  const lengths = process.argv.slice(2).map(Number).filter((m) => m > 0);
  if (lengths.length === 0) lengths.push(180);
  const shots = process.env.HARKWELL_WINDOW_SHOTS ?? mkdtempSync(join(tmpdir(), 'long-meeting-run-'));
  mkdirSync(shots, { recursive: true });
  for (const minutes of lengths) await run(minutes, shots);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
