import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openBrowser, startDevhost, type Browser, type Devhost } from './harness';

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

describe('the page against the devhost', () => {
  it('shows our first page with the bridge, invokes a command and receives its event', async () => {
    const { page } = browser;
    await page.goto(host.url);
    await expect(page.title()).resolves.toBe('Harkwell');
    const result = await page.evaluate(async () => {
      const d = window.__DESKTOP__!;
      const received = new Promise((ok) => d.event.listen('e2e-ping', (e) => ok(e.payload)));
      const answer = await d.core.invoke('plugin:event|emit', { event: 'e2e-ping', payload: { n: 7, text: 'ünï' } });
      return { answer, received: await received, platform: d.platform, transport: d.core.transport };
    });
    expect(result).toEqual({ answer: null, received: { n: 7, text: 'ünï' }, platform: 'linux', transport: 'http' });
  });

  it('answers a route that is not a file with the entry page, bridge inlined', async () => {
    const response = await browser.context.request.get(host.url + 'private/dashboard');
    expect(response.status()).toBe(200);
    expect(response.headers()['content-type']).toContain('text/html');
    const html = await response.text();
    expect(html).toContain('window.__DESKTOP_INIT__');
    expect(html).toContain('<title>Harkwell</title>');
  });

  it('answers unknown commands with the router text', async () => {
    const error = await browser.page.evaluate(() =>
      window.__DESKTOP__!.core.invoke('hide_notification').catch((e: unknown) => e),
    );
    expect(error).toBe('Command hide_notification not found');
  });

  it('reaches framework services through the capability table', async () => {
    const answers = await browser.page.evaluate(async () => {
      const invoke = window.__DESKTOP__!.core.invoke;
      const settle = (p: Promise<unknown>) => p.then((v) => ({ ok: v }), (e) => ({ error: e }));
      return [
        await settle(invoke('plugin:os|platform')),
        await settle(invoke('plugin:window|set_size', { width: 1 })),
        await settle(invoke('plugin:fs|exists', { path: '/etc/hostname' })),
      ];
    });
    expect(answers).toEqual([
      { ok: 'linux' },
      { error: 'Command plugin:window|set_size not allowed by ACL' },
      { error: 'forbidden path: /etc/hostname' },
    ]);
  });

  it('refuses requests without the token', async () => {
    const response = await fetch(host.url + 'ipc/plugin%3Aevent%7Cemit', { method: 'POST', body: '{}' });
    expect(response.status).toBe(403);
  });
});
