// The model download page as a user meets it: signed in through the deep link, sent to the
// page by the guard because no model is installed, one press of "Download Now", then
// "Continue". Sign-in talks to the fake services on http; the bucket answers on https with a
// certificate the devhost trusts through CURL_CA_BUNDLE.
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openBrowser, startDevhost, type Browser, type Devhost, settingsEnv } from '../harness';
import { startFakeServices, type FakeServices } from './fakeServices';
import { makeSelfSigned, type SelfSigned } from './selfSigned';
import { makeZip } from './zip';

let services: FakeServices;
let bucket: FakeServices;
let host: Devhost;
let browser: Browser;
let dir: string;
let tls: SelfSigned;


beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'harkwell-download-page-'));
  tls = makeSelfSigned();
  services = await startFakeServices();
  bucket = await startFakeServices({ tls });
  writeFileSync(join(dir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${join(dir, 'opened.txt')}"\n`);
  chmodSync(join(dir, 'xdg-open'), 0o755);
  host = await startDevhost({
    env: {
      ...settingsEnv({ ...services.settings, model_bucket_url: bucket.settings.model_bucket_url }),
      CURL_CA_BUNDLE: tls.certFile,
      PATH: `${dir}:${process.env.PATH}`,
    },
  });
  browser = await openBrowser(host);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await services?.close();
  await bucket?.close();
  rmSync(dir, { recursive: true, force: true });
  tls?.remove();
});

async function openedAddress(): Promise<string> {
  const file = join(dir, 'opened.txt');
  for (let i = 0; i < 100 && !existsSync(file); i++) await new Promise((r) => setTimeout(r, 100));
  return readFileSync(file, 'utf8').trim().split('\n').at(-1)!;
}

describe('the model download page', () => {
  it('downloads and installs both models after sign-in, then offers to continue', async () => {
    const { page } = browser;
    const parakeet = { 'encoder.onnx': Buffer.from(Array.from({ length: 70_000 }, (_, i) => (i * 7919) % 251)) };
    const qwen = { 'model.onnx': Buffer.from(Array.from({ length: 50_000 }, (_, i) => (i * 104729) % 253)), 'tokenizer.json': Buffer.from('{}') };
    bucket.bucket.set('parakeet.zip', { body: makeZip(parakeet) });
    bucket.bucket.set('qwen.zip', { body: makeZip(qwen) });

    await page.goto(host.url);
    await page.getByText("Let's make your meetings more productive!").waitFor({ timeout: 20_000 });
    await page.locator('#terms').click();
    await page.getByRole('button', { name: 'Login with Google' }).click();
    const back = await fetch(await openedAddress(), { redirect: 'manual' });
    const code = new URL(back.headers.get('location')!).searchParams.get('code')!;
    await page.evaluate(
      (link) => window.__DESKTOP__!.core.invoke('plugin:event|emit', { event: 'deep-link://new-url', payload: [link] }),
      `harkwell://auth/callback?code=${code}`,
    );
    await page.waitForURL('**/auth/download', { timeout: 20_000 });
    await page.getByText('Download required').waitFor();

    await page.getByRole('button', { name: 'Download Now' }).click();
    await page.getByText('All downloads completed!').waitFor({ timeout: 20_000 });
    await page.getByRole('button', { name: 'Continue' }).waitFor();
    expect(await page.getByText('100%').count()).toBe(1);

    const localData = await page.evaluate(() => window.__DESKTOP__!.core.invoke('plugin:path|resolve_directory', { directory: 15 }));
    const modelsDir = join(localData as string, 'models');
    expect(readdirSync(modelsDir).sort()).toEqual(['parakeet', 'qwen']);
    for (const [folder, files] of [['parakeet', parakeet], ['qwen', qwen]] as const) {
      for (const [name, content] of Object.entries(files)) {
        expect(readFileSync(join(modelsDir, folder, name)).equals(content), `${folder}/${name}`).toBe(true);
      }
    }
    expect(bucket.requests).toEqual(['HEAD /bucket/parakeet.zip', 'HEAD /bucket/qwen.zip', 'GET /bucket/parakeet.zip', 'GET /bucket/qwen.zip']);

    await page.getByRole('button', { name: 'Continue' }).click();
    await page.waitForURL('**/private/dashboard', { timeout: 10_000 });
  });
});
