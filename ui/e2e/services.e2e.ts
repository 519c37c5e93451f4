// The page wrappers (src/lib/desktop) against the devhost's framework services: SQL, files,
// events and a download with progress, each checked on the other side of the wire too.
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { makeSelfSigned, type SelfSigned } from './account/selfSigned';
import { openBrowser, startDevhost, type Browser, type Devhost } from './harness';
import { loadWrappers } from './wrappers';

let host: Devhost;
let browser: Browser;
let files: https.Server;
let tls: SelfSigned;
let filesUrl: string;
// Bytes that are not text and not repetitive, so a misplaced chunk shows.
const payload = Buffer.concat(Array.from({ length: 80 }, (_, i) => createHash('sha512').update(`chunk ${i}`).digest()))
  .toString('hex')
  .repeat(8);
const served = Buffer.from(payload, 'latin1');

beforeAll(async () => {
  // Downloads go only to the model bucket's origin: the files are served as that bucket.
  tls = makeSelfSigned();
  files = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    if (req.url === '/model.bin') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': served.length });
      // Several writes, so the download reports more than one chunk.
      const step = 16 * 1024;
      let at = 0;
      const next = () => {
        if (at >= served.length) return void res.end();
        const part = served.subarray(at, at + step);
        at += step;
        res.write(part, next);
      };
      return next();
    }
    if (req.url === '/cut.bin') {
      res.writeHead(200, { 'Content-Length': served.length });
      return void res.write(served.subarray(0, 1000), () => res.destroy());
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('no such object');
  });
  await new Promise<void>((ok) => files.listen(0, '127.0.0.1', ok));
  filesUrl = `https://127.0.0.1:${(files.address() as AddressInfo).port}`;
  host = await startDevhost({ env: { HARKWELL_MODEL_BUCKET_URL: filesUrl, CURL_CA_BUNDLE: tls.certFile } });
  browser = await openBrowser(host);
  await browser.page.goto(host.url);
  await loadWrappers(browser.page);
});

afterAll(async () => {
  await browser?.close();
  expect(await host?.stop()).toBe(0);
  await new Promise((ok) => files?.close(ok));
  tls?.remove();
});

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type W = any;
const settle = `(p) => p.then((ok) => ({ ok }), (error) => ({ error: String(error) }))`;

async function localDataDir(): Promise<string> {
  return browser.page.evaluate(() => (window as W).harkwellWrappers.path.appLocalDataDir());
}

describe('the SQL wrapper', () => {
  it('writes and reads rows with bound values of every kind, and reports a faulty statement', async () => {
    const result = await browser.page.evaluate(async (settleText) => {
      const settle = eval(settleText);
      const { Database } = (window as W).harkwellWrappers.sql;
      const db = await Database.load('sqlite:e2e.db');
      await db.execute('CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT, score REAL, extra TEXT)');
      const first = await db.execute('INSERT INTO notes (title, score, extra) VALUES ($1, $2, $3)', ['Grüße 会議 🎙️', 2.5, null]);
      // A value that looks like SQL stays a value.
      const second = await db.execute('INSERT INTO notes (title, score, extra) VALUES ($1, $2, $3)', [
        "x'); DROP TABLE notes; --",
        -7,
        'line\nbreak',
      ]);
      const updated = await db.execute('UPDATE notes SET score = score + 1');
      const rows = await db.select('SELECT id, title, score, extra FROM notes WHERE score > $1 ORDER BY id', [-100]);
      const faulty = await settle(db.select('SELECT nope FROM notes'));
      const closed = await db.close();
      // A second load of the same name sees the rows kept on disk.
      const again = await Database.load('sqlite:e2e.db');
      const count = await again.select('SELECT count(*) AS n FROM notes');
      await again.close();
      return { first, second, updated, rows, faulty, closed, count, path: again.path };
    }, settle);
    expect(result.first).toEqual({ rowsAffected: 1, lastInsertId: 1 });
    expect(result.second).toEqual({ rowsAffected: 1, lastInsertId: 2 });
    expect(result.updated.rowsAffected).toBe(2);
    expect(result.rows).toEqual([
      { id: 1, title: 'Grüße 会議 🎙️', score: 3.5, extra: null },
      { id: 2, title: "x'); DROP TABLE notes; --", score: -6, extra: 'line\nbreak' },
    ]);
    expect(result.faulty.error).toContain('no such column: nope');
    expect(result.closed).toBe(true);
    expect(result.count).toEqual([{ n: 2 }]);
    expect(result.path).toBe('sqlite:e2e.db');
  });
});

describe('the file wrapper', () => {
  const text = 'Grüße, 会議の記録 🎙️\r\nzero\u0000byte, e\u0301, \u{1F468}\u200D\u{1F469}\u200D\u{1F467} end\n';

  it('writes UTF-8 text byte for byte and reads it back, also after a rename', async () => {
    const result = await browser.page.evaluate(async (t) => {
      const { fs, path } = (window as W).harkwellWrappers;
      const base = { baseDir: path.BaseDirectory.AppLocalData };
      await fs.mkdir('e2e/notes', { ...base, recursive: true });
      await fs.writeTextFile('e2e/notes/one.txt', t, base);
      const read = await fs.readTextFile('e2e/notes/one.txt', base);
      await fs.rename('e2e/notes/one.txt', 'e2e/two.txt', { oldPathBaseDir: base.baseDir, newPathBaseDir: base.baseDir });
      return {
        read,
        old: await fs.exists('e2e/notes/one.txt', base),
        moved: await fs.readTextFile('e2e/two.txt', base),
      };
    }, text);
    expect(result).toEqual({ read: text, old: false, moved: text });
    const onDisk = readFileSync(join(await localDataDir(), 'e2e', 'two.txt'));
    expect(onDisk.equals(Buffer.from(text, 'utf8'))).toBe(true);
  });

  it('replaces a longer file whole, drops a byte-order mark on reading, and keeps to its scope', async () => {
    const dir = await localDataDir();
    writeFileSync(join(dir, 'e2e', 'bom.txt'), Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('ä text')]));
    const result = await browser.page.evaluate(async (settleText) => {
      const settle = eval(settleText);
      const { fs, path } = (window as W).harkwellWrappers;
      const base = { baseDir: path.BaseDirectory.AppLocalData };
      await fs.writeTextFile('e2e/short.txt', 'a much longer first content', base);
      await fs.writeTextFile('e2e/short.txt', 'ß', base);
      return {
        short: await fs.readTextFile('e2e/short.txt', base),
        bom: await fs.readTextFile('e2e/bom.txt', base),
        outside: await settle(fs.writeTextFile('/tmp/harkwell-e2e-outside.txt', 'no')),
        climbing: await settle(fs.readTextFile('../../../../etc/hostname', base)),
        removed: await fs.remove('e2e', { ...base, recursive: true }).then(() => fs.exists('e2e', base)),
      };
    }, settle);
    expect(result.short).toBe('ß');
    expect(result.bom).toBe('ä text');
    expect(result.outside.error).toContain('forbidden path');
    expect(result.climbing.error).toBeDefined();
    expect(result.removed).toBe(false);
    expect(existsSync('/tmp/harkwell-e2e-outside.txt')).toBe(false);
  });
});

describe('the event wrapper', () => {
  it('delivers an emitted event to its listener in order, and none after unlisten', async () => {
    const result = await browser.page.evaluate(async () => {
      const { event, core } = (window as W).harkwellWrappers;
      const seen: unknown[] = [];
      let done!: () => void;
      const finished = new Promise<void>((ok) => (done = ok));
      const stop = await event.listen('e2e-note', (e: { event: string; payload: unknown }) => seen.push([e.event, e.payload]));
      const stopDone = await event.listen('e2e-done', () => done());
      await core.emit('e2e-note', { title: 'Grüße', n: 1 });
      await core.emit('e2e-note', [2, null]);
      stop();
      await core.emit('e2e-note', 'after unlisten');
      // Events arrive in the order sent: once this one is in, the one before it would be too.
      await core.emit('e2e-done');
      await finished;
      stopDone();
      return seen;
    });
    expect(result).toEqual([
      ['e2e-note', { title: 'Grüße', n: 1 }],
      ['e2e-note', [2, null]],
    ]);
  });
});

describe('the download wrapper', () => {
  it('streams the answer into the file and reports every chunk with the announced total', async () => {
    const result = await browser.page.evaluate(async (url) => {
      const { upload, path, fs } = (window as W).harkwellWrappers;
      await fs.mkdir('downloads', { baseDir: path.BaseDirectory.AppLocalData, recursive: true });
      const file = await path.join(await path.appLocalDataDir(), 'downloads', 'model.bin');
      const reports: { progress: number; progressTotal: number; total: number }[] = [];
      await upload.download(url, file, (p: { progress: number; progressTotal: number; total: number }) => reports.push(p));
      return { file, reports };
    }, `${filesUrl}/model.bin`);
    const { reports } = result;
    expect(reports.length).toBeGreaterThan(1);
    expect(reports.every((r) => r.total === served.length)).toBe(true);
    let sum = 0;
    for (const r of reports) {
      sum += r.progress;
      expect(r.progressTotal).toBe(sum);
    }
    expect(sum).toBe(served.length);
    expect(readFileSync(result.file).equals(served)).toBe(true);
  });

  it('rejects a missing object and a cut-off body with their reasons and leaves no file', async () => {
    const result = await browser.page.evaluate(
      async ({ base, settleText }) => {
        const settle = eval(settleText);
        const { upload, path, fs } = (window as W).harkwellWrappers;
        const dir = await path.join(await path.appLocalDataDir(), 'downloads');
        await fs.mkdir('downloads', { baseDir: path.BaseDirectory.AppLocalData, recursive: true });
        const missing = await settle(upload.download(`${base}/gone.bin`, await path.join(dir, 'gone.bin')));
        const cut = await settle(upload.download(`${base}/cut.bin`, await path.join(dir, 'cut.bin')));
        const outside = await settle(upload.download(`${base}/model.bin`, '/tmp/harkwell-e2e-download.bin'));
        return {
          missing,
          cut,
          outside,
          left: [
            await fs.exists('downloads/gone.bin', { baseDir: path.BaseDirectory.AppLocalData }),
            await fs.exists('downloads/cut.bin', { baseDir: path.BaseDirectory.AppLocalData }),
          ],
        };
      },
      { base: filesUrl, settleText: settle },
    );
    expect(result.missing.error).toBe('request failed with status code 404: no such object');
    expect(result.cut.error).toContain(`failed to download ${filesUrl}/cut.bin`);
    expect(result.outside.error).toContain('forbidden path');
    expect(result.left).toEqual([false, false]);
    expect(existsSync('/tmp/harkwell-e2e-download.bin')).toBe(false);
  });
});
