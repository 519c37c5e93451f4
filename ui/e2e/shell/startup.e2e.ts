import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { devhostSession, type Browser } from '../harness';

const session = devhostSession();

describe('start-up', () => {
  it('shows why it could not start instead of an empty window', async () => {
    // A file where the local data folder belongs: the application folders cannot be made.
    writeFileSync(join(session.host.home, 'data'), 'not a folder');
    const { page } = session.browser;
    await page.goto(session.host.url);
    const alert = page.getByRole('alert');
    await alert.waitFor({ timeout: 20_000 });
    await expect(alert.locator('h1').textContent()).resolves.toBe('Harkwell could not start');
    await expect(alert.locator('p').textContent()).resolves.not.toBe('');
  });

  it('carries the light theme and keeps static text unselectable, fields selectable', async () => {
    const { page } = session.browser;
    const seen = await page.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const input = document.body.appendChild(document.createElement('input'));
      const look = {
        accent: root.getPropertyValue('--accent').trim(),
        primary: root.getPropertyValue('--primary').trim(),
        sidebar: root.getPropertyValue('--sidebar').trim(),
        heading: getComputedStyle(document.querySelector('h1')!).userSelect,
        input: getComputedStyle(input).userSelect,
        font: getComputedStyle(document.body).fontFamily,
        dark: document.documentElement.classList.contains('dark'),
      };
      input.remove();
      return look;
    });
    expect(seen).toEqual({
      accent: '#5e55e3',
      primary: '#fff',
      sidebar: '#f9f8f9',
      heading: 'none',
      input: 'text',
      font: 'Geist, sans-serif',
      dark: false,
    });
  });

  it('follows a dark system preference only in the colour scheme of native controls', async () => {
    const { page } = session.browser;
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.reload();
    await page.getByRole('alert').waitFor({ timeout: 20_000 });
    const seen = await page.evaluate(() => ({
      scheme: document.documentElement.style.colorScheme,
      dark: document.documentElement.classList.contains('dark'),
      background: getComputedStyle(document.body).backgroundColor,
    }));
    expect(seen).toEqual({ scheme: 'dark', dark: false, background: 'oklch(1 0 0)' });
    await page.emulateMedia({ colorScheme: 'light' });
  });
});

const toastHas = (page: Browser['page'], cls: string) =>
  page.locator('#toast').evaluate((el, c) => el.classList.contains(c), cls);

describe('reminder page', () => {
  const open = async (payload: string) => {
    const { page } = session.browser;
    // Paused: an installed clock otherwise runs on with real time, and a slow load would see
    // the page's one-second slide-in already done.
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(60_000);
    const query = new URLSearchParams({ notification_type: 'meeting_reminder', payload });
    await page.goto(session.host.url + 'notification.html?' + query.toString());
    return page;
  };

  it('slides in after a second and sends the meeting click to every window', async () => {
    const page = await open(JSON.stringify({ title: 'Quarterly planning review', time: '2:05 PM', eventId: 'evt-42' }));
    await expect(page.locator('.title').textContent()).resolves.toBe('Quarterly planni...');
    await expect(page.locator('.time').textContent()).resolves.toBe('2:05 PM');
    await expect(toastHas(page, 'show')).resolves.toBe(false);
    await page.clock.runFor(1000);
    await expect(toastHas(page, 'show')).resolves.toBe(true);

    const received = page.evaluate(
      () => new Promise((ok) => window.__DESKTOP__!.event.listen('notification-click', (e) => ok(e.payload))),
    );
    await page.locator('.action-button').click();
    await expect(received).resolves.toEqual({ eventId: 'evt-42' });
    await expect(toastHas(page, 'dismissed')).resolves.toBe(true);
    await page.clock.runFor(300);
    await expect(page.locator('.main-wrapper').isHidden()).resolves.toBe(true);
  });

  it('starts with the defaults when the payload is unreadable', async () => {
    const page = await open('{not json');
    await expect(page.locator('.title').textContent()).resolves.toBe('Meeting Reminder');
    await page.clock.runFor(11_000);
    await expect(toastHas(page, 'dismissed')).resolves.toBe(true);
  });
});
