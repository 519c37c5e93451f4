// The first-use model download (src/lib/account/download.svelte.ts) through the devhost against
// the fake bucket on https: the devhost trusts the bucket's self-signed certificate through
// CURL_CA_BUNDLE, as the HTTP scope admits only the bucket's https origin. The module runs as
// the UI compiles it, without the page, so each failure can be set up on its own; the page
// itself is driven in downloadPage.e2e.ts.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { openBrowser, startDevhost, type Browser, type Devhost } from '../harness';
import { bundleModules } from '../wrappers';
import { startFakeServices, type FakeServices } from './fakeServices';
import { makeSelfSigned, type SelfSigned } from './selfSigned';
import { makeZip } from './zip';

let services: FakeServices;
let host: Devhost;
let browser: Browser;
let tls: SelfSigned;
let moduleCode: string;
let modelsDir: string;

// Not text, not repetitive: a shifted or dropped byte shows.
const weights = (seed: string, blocks: number) =>
  Buffer.concat(Array.from({ length: blocks }, (_, i) => createHash('sha256').update(`${seed} ${i}`).digest()));
const parakeetFiles = {
  'encoder.onnx': weights('encoder', 4000),
  'vocab/tokens.txt': Buffer.from('<blk>\nhello\nGrüße\n'),
};
const qwenFiles = {
  'model.onnx': weights('qwen', 3000),
  'tokenizer.json': Buffer.from('{"version":"1.0","added_tokens":[]}'),
  'config/generation.json': Buffer.from('{"temperature":0.7}'),
};

function listTree(dir: string, prefix = ''): string[] {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true })
    .flatMap((e) => (e.isDirectory() ? listTree(join(dir, e.name), `${prefix}${e.name}/`) : [`${prefix}${e.name}`]))
    .sort();
}

function expectInstalled(folder: string, files: Record<string, Buffer>) {
  expect(listTree(join(modelsDir, folder))).toEqual(Object.keys(files).sort());
  for (const [name, content] of Object.entries(files)) {
    expect(readFileSync(join(modelsDir, folder, name)).equals(content), `${folder}/${name}`).toBe(true);
  }
}

beforeAll(async () => {
  tls = makeSelfSigned();
  services = await startFakeServices({ tls });
  host = await startDevhost({
    env: { HARKWELL_MODEL_BUCKET_URL: services.settings.model_bucket_url as string, CURL_CA_BUNDLE: tls.certFile },
  });
  browser = await openBrowser(host);
  moduleCode = await bundleModules(
    `export * from './account/download.svelte';
     export { appLocalDataDir } from './desktop/path';`,
    'downloadModule',
    {
      // The toasts are what the user sees of the outcome: record them.
      'svelte-sonner': `const say = (kind) => (m) => (window.__toasts ??= []).push([kind, m]);
        export const toast = { success: say('success'), error: say('error') };`,
    },
  );
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await services?.close();
  tls?.remove();
});

/** A fresh page with the module loaded; the models folder exists as start-up leaves it. */
beforeEach(async () => {
  const { page } = browser;
  await page.goto(host.url);
  await page.evaluate(moduleCode);
  modelsDir = join(await page.evaluate(() => (window as any).downloadModule.appLocalDataDir()), 'models');
  rmSync(modelsDir, { recursive: true, force: true });
  mkdirSync(modelsDir, { recursive: true });
  services.requests.length = 0;
  services.bucket.clear();
});

interface Outcome {
  toasts: [string, string][];
  state: { isDownloading: boolean; downloadsDone: boolean; downloadPercent: number; downloadStatus: string };
  percents: number[];
  /** Whether the bar showed activity instead of a share, whenever that changed. */
  indeterminate: boolean[];
}

/** Runs one download, recording the shown percentage whenever it changes. */
async function runDownload(): Promise<Outcome> {
  return browser.page.evaluate(async () => {
    const m = (window as any).downloadModule;
    (window as any).__toasts = [];
    const percents: number[] = [];
    const indeterminate: boolean[] = [];
    const sample = () => {
      if (percents.at(-1) !== m.downloadState.downloadPercent) percents.push(m.downloadState.downloadPercent);
      if (indeterminate.at(-1) !== m.downloadState.indeterminate) indeterminate.push(m.downloadState.indeterminate);
    };
    const watch = setInterval(sample, 1);
    await m.startModelDownload();
    clearInterval(watch);
    sample();
    const { isDownloading, downloadsDone, downloadPercent, downloadStatus } = m.downloadState;
    return {
      toasts: (window as any).__toasts,
      state: { isDownloading, downloadsDone, downloadPercent, downloadStatus },
      percents,
      indeterminate,
    };
  });
}

describe('the model download', () => {
  it('sizes both archives with HEAD, then fetches, unpacks and installs each byte for byte', async () => {
    services.bucket.set('parakeet.zip', { body: makeZip(parakeetFiles) });
    services.bucket.set('qwen.zip', { body: makeZip(qwenFiles) });
    const outcome = await runDownload();
    expect(outcome.toasts).toEqual([['success', 'All downloads completed!']]);
    expect(outcome.state).toEqual({ isDownloading: false, downloadsDone: true, downloadPercent: 100, downloadStatus: 'Downloading...' });
    expect(services.requests).toEqual([
      'HEAD /bucket/parakeet.zip',
      'HEAD /bucket/qwen.zip',
      'GET /bucket/parakeet.zip',
      'GET /bucket/qwen.zip',
    ]);
    // One bar over both archives: it never goes back.
    expect(outcome.percents).toEqual([...outcome.percents].sort((a, b) => a - b));
    expectInstalled('parakeet', parakeetFiles);
    expectInstalled('qwen', qwenFiles);
    // Neither the archives nor the staging folders are left.
    expect(readdirSync(modelsDir).sort()).toEqual(['parakeet', 'qwen']);
  });

  it('fetches an archive served without a length, showing activity instead of a share', async () => {
    services.bucket.set('parakeet.zip', { body: makeZip(parakeetFiles), unsized: true });
    services.bucket.set('qwen.zip', { body: makeZip(qwenFiles) });
    const outcome = await runDownload();
    expect(outcome.toasts).toEqual([['success', 'All downloads completed!']]);
    expect(outcome.state).toMatchObject({ isDownloading: false, downloadsDone: true });
    expect(outcome.percents).toEqual([0]);
    expect(outcome.indeterminate.at(-1)).toBe(true);
    expectInstalled('parakeet', parakeetFiles);
    expectInstalled('qwen', qwenFiles);
    expect(readdirSync(modelsDir).sort()).toEqual(['parakeet', 'qwen']);
  });

  it('keeps an installed model when its new archive is corrupt, and still installs the other', async () => {
    mkdirSync(join(modelsDir, 'qwen'));
    writeFileSync(join(modelsDir, 'qwen', 'model.onnx'), 'the model in place before');
    services.bucket.set('parakeet.zip', { body: makeZip(parakeetFiles) });
    services.bucket.set('qwen.zip', { body: makeZip(qwenFiles, 'tokenizer.json') });
    const outcome = await runDownload();
    expect(outcome.toasts).toHaveLength(1);
    expect(outcome.toasts[0][0]).toBe('error');
    expect(outcome.toasts[0][1]).toMatch(/^Failed to unzip qwen\.zip: /);
    expect(outcome.state.downloadsDone).toBe(false);
    expect(outcome.state.isDownloading).toBe(false);
    expectInstalled('parakeet', parakeetFiles);
    expect(listTree(join(modelsDir, 'qwen'))).toEqual(['model.onnx']);
    expect(readFileSync(join(modelsDir, 'qwen', 'model.onnx'), 'utf8')).toBe('the model in place before');
    expect(readdirSync(modelsDir).filter((n) => n.endsWith('.partial'))).toEqual([]);
  });

  it.each([
    { name: 'a body cut short', qwen: () => ({ body: makeZip(qwenFiles), truncateAt: 5000 }), reason: /^Download failed: failed to download https:\/\/127\.0\.0\.1:\d+\/bucket\/qwen\.zip/ },
    { name: 'a missing archive', qwen: () => undefined, reason: /^Download failed: request failed with status code 404: /, unsized: true },
  ])('stops at $name with the reason, leaving no partial archive and the button for a retry', async ({ qwen, reason, unsized }) => {
    services.bucket.set('parakeet.zip', { body: makeZip(parakeetFiles) });
    const object = qwen();
    if (object) services.bucket.set('qwen.zip', object);
    const outcome = await runDownload();
    expect(outcome.toasts).toHaveLength(1);
    expect(outcome.toasts[0][0]).toBe('error');
    expect(outcome.toasts[0][1]).toMatch(reason);
    expect(outcome.state).toMatchObject({ isDownloading: false, downloadsDone: false });
    // The 404's error page has a length of its own: it is no archive size, so no share is shown.
    if (unsized) expect(outcome.percents).toEqual([0]);
    expectInstalled('parakeet', parakeetFiles);
    expect(readdirSync(modelsDir).sort()).toEqual(['parakeet']);

    // A retry once the bucket is whole again finishes the job.
    services.bucket.set('qwen.zip', { body: makeZip(qwenFiles) });
    const retry = await runDownload();
    expect(retry.toasts).toEqual([['success', 'All downloads completed!']]);
    expectInstalled('qwen', qwenFiles);
    expect(readdirSync(modelsDir).sort()).toEqual(['parakeet', 'qwen']);
  });

  it('refuses a bucket address outside the configured origin', async () => {
    const answer = await browser.page.evaluate(() =>
      (window as any).__DESKTOP__.core
        .invoke('plugin:http|fetch', { clientConfig: { method: 'HEAD', url: 'https://127.0.0.2:1/bucket/qwen.zip', headers: [], data: null } })
        .then(() => 'admitted', (e: unknown) => String(e)),
    );
    expect(answer).toBe('url not allowed on the configured scope: https://127.0.0.2:1/bucket/qwen.zip');
  });
});
