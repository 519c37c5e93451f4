import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openBrowser, startDevhost, type Browser, type Devhost } from './harness';

// The note page against the devhost. The full recording flow needs the application's native
// commands in the devhost; until they are wired these cover what the page decides alone.
let host: Devhost;
let browser: Browser;

beforeAll(async () => {
  host = await startDevhost();
  browser = await openBrowser(host);
});

afterAll(async () => {
  await browser?.close();
  expect(await host?.stop()).toBe(0);
});

describe('the note route', () => {
  it.each(['', '?slug=', '?slug=../../etc/passwd', `?slug=${'A'.repeat(64)}`])(
    'answers %j with the not-found page without touching a file',
    async (query) => {
      const { page } = browser;
      const calls: string[] = [];
      page.on('request', (r) => {
        if (r.url().includes('/ipc/')) calls.push(decodeURIComponent(r.url()));
      });
      await page.goto(host.url + 'private/note' + query);
      const message = page.getByText('No Note Found, Either the data is corrputed or some error occured. Contact Support!');
      await message.waitFor({ state: 'visible', timeout: 10_000 });
      expect(await page.getByText('404').count()).toBeGreaterThan(0);
      expect(calls.filter((u) => u.includes('plugin:fs') || u.includes('plugin:path'))).toEqual([]);
    },
  );
});
