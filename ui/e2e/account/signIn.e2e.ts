// Sign-in through the devhost: the page opens the hosted sign-in with the system opener (a
// stand-in xdg-open that records the address), the test plays the browser, and the sign-in
// comes back as the deep link event, as it does from the operating system.
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openBrowser, startDevhost, type Browser, type Devhost, settingsEnv } from '../harness';
import { startFakeServices, type FakeServices } from './fakeServices';

let services: FakeServices;
let host: Devhost;
let browser: Browser;
let bin: string;
const consoleLines: string[] = [];


beforeAll(async () => {
  services = await startFakeServices();
  bin = mkdtempSync(join(tmpdir(), 'harkwell-opener-'));
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> "${join(bin, 'opened.txt')}"\n`);
  chmodSync(join(bin, 'xdg-open'), 0o755);
  host = await startDevhost({ env: { ...settingsEnv(services.settings), PATH: `${bin}:${process.env.PATH}` } });
  browser = await openBrowser(host);
  browser.page.on('console', (m) => consoleLines.push(m.text()));
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await services?.close();
  rmSync(bin, { recursive: true, force: true });
});

async function openedAddress(): Promise<string> {
  const file = join(bin, 'opened.txt');
  for (let i = 0; i < 100 && !existsSync(file); i++) await new Promise((r) => setTimeout(r, 100));
  return readFileSync(file, 'utf8').trim().split('\n').at(-1)!;
}

/** Start-up creates the tray first; a devhost without the tray's stand-in cannot start the UI. */
async function trayOffered(): Promise<boolean> {
  await browser.page.goto(host.url);
  return browser.page.evaluate(() =>
    window.__DESKTOP__!.core.invoke('plugin:tray|get_by_id', { id: 'probe' }).then(
      () => true,
      (e) => !String(e).includes('not found'),
    ),
  );
}

describe('signing in', () => {
  it('goes from the sign-in page through the browser and the deep link to the next setup page', async (ctx) => {
    if (!(await trayOffered())) ctx.skip();
    const { page } = browser;
    await page.goto(host.url);
    await page.getByText("Let's make your meetings more productive!").waitFor({ timeout: 20_000 });
    await page.locator('#terms').click();
    await page.getByRole('button', { name: 'Login with Google' }).click();
    await page.getByText('Browser for Google Sign-In...').waitFor();

    // The system browser's part: the hosted sign-in answers with the redirect page and a code.
    const signInAddress = await openedAddress();
    expect(new URL(signInAddress).pathname).toBe('/project/auth/v1/authorize');
    const back = await fetch(signInAddress, { redirect: 'manual' });
    const code = new URL(back.headers.get('location')!).searchParams.get('code')!;

    await page.evaluate(
      (link) => window.__DESKTOP__!.core.invoke('plugin:event|emit', { event: 'deep-link://new-url', payload: [link] }),
      `harkwell://auth/callback?code=${code}`,
    );
    await page.getByText('Sign-In Successful!').waitFor({ timeout: 10_000 });
    // Linux takes the path where both capture rights count as granted; no model is installed yet.
    await page.waitForURL('**/auth/download', { timeout: 10_000 });

    const stored = await page.evaluate(() => [localStorage.getItem('REFRESH_KEY'), localStorage.getItem('harkwellAuth') !== null]);
    expect(stored).toEqual(['provider-refresh-e2e', true]);
    expect(services.requests).toContain('GET /calendar/v3/calendars/primary/events');
    expect(services.requests).toContain('POST /token');
    expect(consoleLines.filter((l) => l.includes(code) || l.includes('provider-refresh-e2e'))).toEqual([]);
  });

  it('shows the meetings of the month that have links on the local day, read page by page, at a set clock and zone', async (ctx) => {
    if (!(await trayOffered())) ctx.skip();
    const { page } = browser;
    services.provider.pageSize = 1;
    services.provider.events = [
      { id: 'sync', summary: 'Sync', start: { dateTime: '2026-03-05T10:00:00-05:00' }, end: { dateTime: '2026-03-05T10:30:00-05:00' }, location: 'https://ACME.zoom.us/j/1' },
      { id: 'plain', summary: 'No link', start: { dateTime: '2026-03-05T12:00:00-05:00' }, end: { dateTime: '2026-03-05T13:00:00-05:00' } },
      { id: 'late', summary: 'Evening review', start: { dateTime: '2026-03-05T20:00:00-05:00' }, end: { dateTime: '2026-03-05T20:45:00-05:00' }, hangoutLink: 'https://meet.google.com/abc' },
    ];
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setTimezoneOverride', { timezoneId: 'America/Bogota' });
    await page.clock.setFixedTime(new Date('2026-03-05T09:50:00-05:00'));
    // The session of the first test is restored at start; the guard then asks for the models.
    await page.goto(host.url);
    await page.waitForURL('**/auth/download', { timeout: 20_000 });
    await page.evaluate(() => {
      const a = document.body.appendChild(document.createElement('a'));
      a.href = '/private/calendar';
      a.click();
      a.remove();
    });
    await page.getByText('March 5, 2026').waitFor({ timeout: 10_000 });
    const blocks = page.locator('[data-testid="event-block"]');
    await blocks.nth(1).waitFor({ timeout: 10_000 });
    // Blocks under an hour read on one line: the title, then its time.
    const lines = await blocks.evaluateAll((els) => els.map((e) => [...e.children].map((c) => c.textContent!.trim())));
    expect(lines).toEqual([['Sync', '10:00 AM - 10:30 AM'], ['Evening review', '8:00 PM - 8:45 PM']]);
    expect(await blocks.evaluateAll((els) => els.map((e) => (e as HTMLElement).style.top))).toEqual(['600px', '1200px']);
    expect(await page.locator('[data-testid="now-line"]').evaluate((e) => (e as HTMLElement).style.top)).toBe('590px');
    const listings = services.requests.filter((r) => r === 'GET /calendar/v3/calendars/primary/events').length;
    expect(listings).toBeGreaterThanOrEqual(3);
  });
});
