// Long meetings for the real window: generated speech (espeak-ng) laid out as the recorder
// writes its two recordings or as the transcription writes the joined one, a transcript of
// many turns, what the speakers play, and the memory of the engine's processes.
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, openSync, readFileSync, readdirSync, writeSync } from 'node:fs';
import { join } from 'node:path';

const RATE = 48_000;

/** One voice's speech as 48 kHz mono floats, its leading silence cut. */
function speech(dir: string, name: string, text: string, voice: string): Float32Array {
  const raw = join(dir, `${name}-22k.wav`);
  const out = join(dir, `${name}.f32`);
  execFileSync('espeak-ng', ['-v', voice, '-s', '165', '-w', raw, text]);
  execFileSync('sox', [raw, '-r', String(RATE), '-c', '1', '-b', '32', '-e', 'floating-point', '-t', 'raw', out, 'silence', '1', '0.02', '1%']);
  const b = readFileSync(out);
  return new Float32Array(b.buffer, b.byteOffset, b.length / 4);
}

const USER_TEXT =
  'Good morning everyone. The budget review moves to Thursday, and the launch stays in May. ' +
  'I looked at the numbers from the second quarter, and the support costs are lower than we planned. ' +
  'Could we keep the hiring plan as it is, and look again at the travel budget next month? ' +
  'I will write the summary for the board and send it round by Friday.';
const REMOTE_TEXT =
  'Thanks, that sounds right to me. On our side the migration of the billing service is finished, ' +
  'and the old servers go away at the end of the week. ' +
  'We still need a decision on the data retention policy before the audit in June. ' +
  'Can someone from legal join the call next Tuesday to settle it?';

/** The two voices, and one turn of each per cycle: the user speaks, then the remote side. */
export interface Voices {
  user: Float32Array;
  remote: Float32Array;
  cycle: number; // samples
  remoteAt: number; // where the remote turn starts in a cycle
}

export function voices(dir: string): Voices {
  const user = speech(dir, 'user', USER_TEXT, 'en-us');
  const remote = speech(dir, 'remote', REMOTE_TEXT, 'en-gb');
  const remoteAt = user.length + RATE; // a second of silence between the turns
  return { user, remote, remoteAt, cycle: remoteAt + remote.length + RATE };
}

/** The recorder's layout: 32-bit float, the extensible 68-byte header, sizes filled in. */
function floatHeader(dataBytes: number): Buffer {
  const h = Buffer.alloc(68);
  h.write('RIFF', 0, 'ascii');
  h.writeUInt32LE(dataBytes + 60, 4);
  h.write('WAVEfmt ', 8, 'ascii');
  h.writeUInt32LE(40, 16);
  h.writeUInt16LE(0xfffe, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(RATE, 24);
  h.writeUInt32LE(RATE * 4, 28);
  h.writeUInt16LE(4, 32);
  h.writeUInt16LE(32, 34);
  h.writeUInt16LE(22, 36);
  h.writeUInt16LE(32, 38);
  h.writeUInt32LE(1, 40);
  Buffer.from([3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71]).copy(h, 44);
  h.write('data', 60, 'ascii');
  h.writeUInt32LE(dataBytes, 64);
  return h;
}

/** The joined recording's layout: 16-bit PCM, the plain 44-byte header. */
function pcmHeader(dataBytes: number): Buffer {
  const h = Buffer.alloc(44);
  h.write('RIFF', 0, 'ascii');
  h.writeUInt32LE(dataBytes + 36, 4);
  h.write('WAVEfmt ', 8, 'ascii');
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(RATE, 24);
  h.writeUInt32LE(RATE * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36, 'ascii');
  h.writeUInt32LE(dataBytes, 40);
  return h;
}

/** Writes `seconds` of the cycle's samples (from `sample(i)`, i within the cycle) after `header`. */
function writeTrack(file: string, seconds: number, cycle: number, bytesPerSample: number, header: (bytes: number) => Buffer, fill: (block: Buffer, cycleStart: number) => void): void {
  const total = Math.round(seconds * RATE);
  const fd = openSync(file, 'w');
  try {
    writeSync(fd, header(total * bytesPerSample));
    const block = Buffer.alloc(cycle * bytesPerSample);
    fill(block, 0);
    for (let done = 0; done < total; done += cycle) writeSync(fd, block, 0, Math.min(cycle, total - done) * bytesPerSample);
  } finally {
    closeSync(fd);
  }
}

/** The microphone and system-audio recordings of a meeting of `seconds`, as the recorder leaves them. */
export function writeSplitRecordings(v: Voices, mic: string, sys: string, seconds: number): void {
  writeTrack(mic, seconds, v.cycle, 4, floatHeader, (block) => {
    for (let i = 0; i < v.user.length; ++i) block.writeFloatLE(v.user[i], i * 4);
  });
  writeTrack(sys, seconds, v.cycle, 4, floatHeader, (block) => {
    for (let i = 0; i < v.remote.length; ++i) block.writeFloatLE(v.remote[i], (v.remoteAt + i) * 4);
  });
}

/** The joined recording of a meeting of `seconds`, as the transcription writes it. */
export function writeJoinedRecording(v: Voices, file: string, seconds: number): void {
  const pcm = (x: number) => Math.max(-32768, Math.min(32767, Math.round(x * 32767)));
  writeTrack(file, seconds, v.cycle, 2, pcmHeader, (block) => {
    for (let i = 0; i < v.user.length; ++i) block.writeInt16LE(pcm(v.user[i]), i * 2);
    for (let i = 0; i < v.remote.length; ++i) block.writeInt16LE(pcm(v.remote[i]), (v.remoteAt + i) * 2);
  });
}

/** A transcript of `turns` alternating turns over `seconds`, in the transcription's record. */
export function transcriptOf(turns: number, seconds: number): unknown {
  const words = `${USER_TEXT} ${REMOTE_TEXT}`.split(' ');
  const step = seconds / turns;
  const list = [];
  let index = 0;
  for (let t = 0; t < turns; ++t) {
    const speaker = t % 2 === 0 ? 'User' : 'Remote';
    const start = t * step;
    const end = start + step * 0.9;
    const count = 1 + (t % 3);
    const sentences = [];
    for (let s = 0; s < count; ++s) {
      const from = (t * 7 + s * 13) % words.length;
      const length = 6 + ((t + s) % 4) * 9;
      const text = Array.from({ length }, (_, k) => words[(from + k) % words.length]).join(' ');
      const a = start + ((end - start) * s) / count;
      const b = start + ((end - start) * (s + 1)) / count;
      sentences.push({ index: index++, speaker, start_time: a, end_time: b, duration: b - a, text });
    }
    list.push({ speaker, start_time: start, end_time: end, text: sentences.map((s) => s.text).join(' '), sentences });
  }
  const user = list.filter((t) => t.speaker === 'User').reduce((n, t) => n + t.end_time - t.start_time, 0);
  const remote = list.reduce((n, t) => n + t.end_time - t.start_time, 0) - user;
  return {
    full_conversation: list.map((t) => `${t.speaker}: ${t.text}`).join('\n'),
    turns: list,
    statistics: {
      total_duration: user + remote,
      user_duration: user,
      user_percentage: (100 * user) / (user + remote),
      remote_duration: remote,
      remote_percentage: (100 * remote) / (user + remote),
      total_segments: index,
    },
  };
}

/** What the speakers sounded, from their monitor. */
export interface Heard {
  firstSoundAt: number | null;
  peak: number;
  bytes: number;
}

/**
 * A recorder of the speakers' monitor. Its `seconds` count from its first data, as a recorder
 * that starts late on a busy machine must not miss what it is there for: await `ready` before
 * what it should hear. `heard` settles after those seconds, once `until` settles, or with
 * `untilSound` at the first sound louder than `threshold`.
 */
export function listen(
  env: Record<string, string>,
  seconds: number,
  options: { threshold?: number; until?: Promise<unknown>; untilSound?: boolean } = {},
): { ready: Promise<void>; heard: Promise<Heard> } {
  const threshold = options.threshold ?? 0.01;
  const rec = spawn('parec', ['--device=speakers.monitor', '--format=s16le', '--channels=1', '--rate=16000', '--raw', '--latency-msec=10'], { env });
  let started = () => {};
  const ready = new Promise<void>((ok) => (started = ok));
  let firstSoundAt: number | null = null;
  let peak = 0;
  let bytes = 0;
  rec.stdout.on('data', (c: Buffer) => {
    started();
    bytes += c.length;
    let loudest = 0;
    for (let i = 0; i + 1 < c.length; i += 2) loudest = Math.max(loudest, Math.abs(c.readInt16LE(i)) / 32768);
    peak = Math.max(peak, loudest);
    if (firstSoundAt === null && loudest > threshold) {
      firstSoundAt = performance.now();
      if (options.untilSound) rec.kill('SIGTERM');
    }
  });
  (options.until ?? ready.then(() => new Promise((r) => setTimeout(r, seconds * 1000)))).finally(() => rec.kill('SIGTERM'));
  const heard = new Promise<Heard>((ok) => {
    const end = () => {
      started(); // a recorder that could not start is ready with nothing heard
      ok({ firstSoundAt, peak, bytes });
    };
    rec.on('exit', end);
    rec.on('error', end);
  });
  return { ready, heard };
}

/**
 * The memory (bytes) of one of the engine's processes: resident; proportional (with its share of
 * what it maps with other processes, which moves with what else runs); its own (mapped by it alone).
 */
export interface EngineProcess {
  pid: number;
  kind: 'web' | 'network';
  rss: number;
  pss: number;
  own: number;
}

/** The engine's web and network processes whose home is `home`, with their memory. */
export function engineProcesses(home: string): EngineProcess[] {
  const found: EngineProcess[] = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const comm = readFileSync(`/proc/${entry}/comm`, 'utf8').trim();
      if (comm !== 'WebKitWebProces' && comm !== 'WebKitNetworkPr') continue;
      if (!readFileSync(`/proc/${entry}/environ`, 'utf8').includes(`HOME=${home}\0`)) continue;
      const rss = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${entry}/status`, 'utf8'));
      if (!rss) continue;
      const rollup = readFileSync(`/proc/${entry}/smaps_rollup`, 'utf8');
      const field = (name: string) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0) * 1024;
      const kind = comm === 'WebKitWebProces' ? 'web' : 'network';
      found.push({ pid: Number(entry), kind, rss: Number(rss[1]) * 1024, pss: field('Pss'), own: field('Private_Clean') + field('Private_Dirty') });
    } catch {
      /* gone meanwhile */
    }
  }
  return found;
}

/** Resident memory (bytes) of the engine's web and network processes whose home is `home`. */
export const engineMemory = (home: string): number => engineProcesses(home).reduce((n, p) => n + p.rss, 0);
