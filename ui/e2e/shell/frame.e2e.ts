// The signed-in frame around the pages: the settings dialog from the user menu (with the
// launch-at-login switch on the real autostart service) and the two sidebar panels.
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { installModels, loadApp, shellSession, signIn, type Page } from './session';

const session = shellSession();
let page: Page;

beforeAll(async () => {
  page = session.browser.page;
  await signIn(page);
  installModels(session.localData);
  await loadApp(session, '/private/dashboard');
  await page.getByText('Welcome back, Ann').waitFor({ timeout: 20_000 });
});

const dialog = () => page.getByRole('dialog', { name: 'Settings' });

async function openSettings(): Promise<void> {
  await page.getByRole('button', { name: 'Account menu' }).click();
  const menu = page.getByRole('menu');
  expect((await menu.innerText()).split('\n').map((l) => l.trim()).filter(Boolean)).toEqual(['My Account', 'Permium', 'Settings', 'Log out']);
  await menu.getByRole('menuitem', { name: 'Settings' }).click();
  await dialog().waitFor({ timeout: 5_000 });
  await menu.waitFor({ state: 'detached' });
}

async function closeSettings(): Promise<void> {
  await page.getByRole('button', { name: 'Close settings' }).click();
  await dialog().waitFor({ state: 'detached' });
}

/** The selected tabs and the text of the content area. */
async function shownTab(): Promise<{ selected: string[]; content: string }> {
  const tabs = dialog().getByRole('tab');
  const selected: string[] = [];
  for (const tab of await tabs.all()) if ((await tab.getAttribute('aria-selected')) === 'true') selected.push((await tab.innerText()).trim());
  const content = (await dialog().getByRole('tabpanel').innerText()).replace(/\s+/g, ' ').trim();
  return { selected, content };
}

describe('settings dialog', () => {
  it('opens from the user menu with its six tabs and the contents of the first three', async () => {
    await openSettings();
    await expect(dialog().locator('h2').allInnerTexts()).resolves.toEqual(['Settings', 'Settings and options for your application.']);
    await expect(dialog().getByRole('tab').allInnerTexts()).resolves.toEqual([
      'General',
      'Calendar',
      'Notification',
      'Language',
      'Help & Support',
      'Profile',
    ]);
    const cases: [tab: string, selected: string[], content: string][] = [
      ['General', ['General'], 'General Settings Open Harkwell when you log in Harkwell will open automatically when you log in'],
      [
        'Calendar',
        ['Calendar'],
        // "31" is the day on the calendar logo.
        'Calendar Settings 31 Connected Google Calendar Integrate Google Calendar for effortless organization and time management.',
      ],
      [
        'Notification',
        ['Notification'],
        'Notification Settings Schedule meetings Show notifications 1 min before meetings start Auto-detected meetings Show notifications when call is detected',
      ],
      // The last three share one value: choosing one highlights all three, and none has content.
      ['Help & Support', ['Language', 'Help & Support', 'Profile'], ''],
    ];
    for (const [tab, selected, content] of cases) {
      await dialog().getByRole('tab', { name: tab }).click();
      await expect(shownTab()).resolves.toEqual({ selected, content });
    }
  });

  it('keeps its tab across a close, and the Notification switches are the tab’s own', async () => {
    if (!(await dialog().isVisible())) await openSettings();
    await dialog().getByRole('tab', { name: 'Profile' }).click();
    await closeSettings();
    await openSettings();
    await expect(shownTab()).resolves.toMatchObject({ selected: ['Language', 'Help & Support', 'Profile'] });

    await dialog().getByRole('tab', { name: 'Notification' }).click();
    const schedule = dialog().getByRole('switch', { name: 'Schedule meetings' });
    const detected = dialog().getByRole('switch', { name: 'Auto-detected meetings' });
    await schedule.click();
    await expect(schedule.getAttribute('aria-checked')).resolves.toBe('true');
    await expect(detected.isDisabled()).resolves.toBe(true);
    await detected.click({ force: true });
    await expect(detected.getAttribute('aria-checked')).resolves.toBe('false');
    // A new showing of the tab starts with both off.
    await dialog().getByRole('tab', { name: 'Calendar' }).click();
    await dialog().getByRole('tab', { name: 'Notification' }).click();
    await expect(schedule.getAttribute('aria-checked')).resolves.toBe('false');
  });
});

describe('launch at login', () => {
  const autostartDir = () => join(session.host.home, 'config', 'autostart');
  // The service writes a hidden file and renames it into place: only the entry itself counts,
  // so a case never takes the half-written file for the entry.
  const entries = () => (existsSync(autostartDir()) ? readdirSync(autostartDir()).filter((n) => !n.startsWith('.')) : []);
  const toggle = () => dialog().getByRole('switch', { name: 'Open Harkwell when you log in' });

  async function showGeneral(): Promise<void> {
    if (await dialog().isVisible()) await closeSettings();
    await openSettings();
    await dialog().getByRole('tab', { name: 'General' }).click();
    await toggle().waitFor();
  }

  const checked = async () => (await toggle().getAttribute('aria-checked')) === 'true';

  it('sits in the middle of its row, the icon at its top', async () => {
    await showGeneral();
    const place = await toggle().evaluate((sw) => {
      const row = sw.closest('[data-slot="item"]')!.getBoundingClientRect();
      const own = sw.getBoundingClientRect();
      const icon = sw.closest('[data-slot="item"]')!.querySelector('[data-slot="item-media"]')!.getBoundingClientRect();
      const title = sw.closest('[data-slot="item"]')!.querySelector('[data-slot="item-title"]')!.getBoundingClientRect();
      return {
        offCentre: Math.round(own.top + own.height / 2 - (row.top + row.height / 2)),
        iconBelowTitleTop: Math.round(icon.top - title.top),
      };
    });
    expect(place).toEqual({ offCentre: 0, iconBelowTitleTop: 2 });
  });

  it('turns the login entry on and off through the autostart service', async () => {
    await showGeneral();
    expect(await checked()).toBe(false);
    await toggle().click();
    await expect.poll(entries).toHaveLength(1);
    expect(await checked()).toBe(true);
    const entry = readFileSync(join(autostartDir(), entries()[0]), 'utf8');
    expect(entry).toMatch(/^\[Desktop Entry\]\nType=Application\n/);
    expect(entry).toMatch(/\nExec=\/\S+harkwell-devhost\n/);

    // A new showing of the tab reads the service again.
    await showGeneral();
    await expect.poll(checked).toBe(true);
    await toggle().click();
    await expect.poll(entries).toEqual([]);
    expect(await checked()).toBe(false);
  });

  it.each([
    {
      turn: 'on',
      // A file where the entry's folder belongs: the entry cannot be written.
      arrange: () => {
        rmSync(autostartDir(), { recursive: true, force: true });
        mkdirSync(join(session.host.home, 'config'), { recursive: true });
        writeFileSync(autostartDir(), 'not a folder');
      },
      message: 'Harkwell could not be set to open when you log in.',
    },
    {
      turn: 'off',
      // An entry the service reads as enabled but cannot remove: a folder with content.
      arrange: async () => {
        rmSync(autostartDir(), { recursive: true, force: true });
        await toggle().click();
        await expect.poll(entries).toHaveLength(1);
        const entry = join(autostartDir(), entries()[0]);
        rmSync(entry);
        mkdirSync(entry);
        writeFileSync(join(entry, 'keep'), '');
      },
      message: 'Harkwell could not be kept from opening when you log in.',
    },
  ])('puts the switch back and says so when turning it $turn fails', async ({ turn, arrange, message }) => {
    await showGeneral();
    await arrange();
    const before = await checked();
    expect(before).toBe(turn === 'off');
    await toggle().click();
    await page.locator('[data-sonner-toast][data-type="error"]').filter({ hasText: message }).waitFor({ timeout: 10_000 });
    await expect.poll(checked).toBe(before);
  });
});

describe('sidebar panels', () => {
  const panel = (title: string) => page.getByRole('region', { name: title, exact: true });
  const openPanels = () => page.getByRole('region', { name: /^(Workspace \(4\)|Notifications)$/ }).count();

  /** Clicks where the element is, whatever lies on top (as a user's pointer does). */
  async function clickAt(locator: ReturnType<Page['locator']>): Promise<void> {
    const box = (await locator.boundingBox())!;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  }

  it.each([
    { button: 'Workspaces', title: 'Workspace (4)', body: 'My workspace 33 Designer workspace 5 Testing 10 Developers 2 Add Workspace' },
    { button: 'Notifications', title: 'Notifications', body: '' },
  ])('$button opens its panel, which only its close controls close', async ({ button, title, body }) => {
    if (await dialog().isVisible()) await closeSettings();
    const opener = page.getByRole('button', { name: button, exact: true });
    await opener.click();
    await panel(title).waitFor();
    const text = (await panel(title).innerText()).replace(/\s+/g, ' ').trim();
    expect(text).toBe(`${title} ${body}`.trim());

    // A click inside the box keeps it; the header's close button closes it.
    await panel(title).getByRole('heading', { name: title }).click();
    await expect(panel(title).isVisible()).resolves.toBe(true);
    await panel(title).getByRole('button', { name: 'Close', exact: true }).click();
    await panel(title).waitFor({ state: 'detached' });

    // Outside the box, the first click only closes the panel, even on the sidebar's own button.
    await opener.click();
    await panel(title).evaluate((box) => Promise.all(box.getAnimations().map((a) => a.finished)));
    await clickAt(opener);
    await panel(title).waitFor({ state: 'detached' });
    await expect(openPanels()).resolves.toBe(0);
  });

  it('a workspace row writes "clicked" and leaves the panel open', async () => {
    await page.getByRole('button', { name: 'Workspaces', exact: true }).click();
    const ws = panel('Workspace (4)');
    await ws.waitFor();
    const clicked = page.waitForEvent('console', { predicate: (m) => m.text() === 'clicked' });
    await ws.getByRole('button', { name: /Testing/ }).click();
    await clicked;
    await ws.getByRole('button', { name: 'Add Workspace' }).click();
    await expect(ws.isVisible()).resolves.toBe(true);
    await page.getByRole('button', { name: 'Close sidebar' }).click();
    await ws.waitFor({ state: 'detached' });
  });
});
