import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';

// Whole pages mounted in jsdom: on a loaded machine one test can take several seconds.
vi.setConfig({ testTimeout: 30_000 });

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}) }));
vi.mock('svelte-sonner', () => ({ toast: { error: vi.fn(), success: vi.fn() } }));
vi.mock('$lib/note/data/notesDb.svelte', () => ({ insertNote: vi.fn(async () => 1) }));
vi.mock('$lib/note/data/noteFiles', () => ({ modelsExist: vi.fn(async () => false) }));

import { goto } from '$app/navigation';
import { toast } from 'svelte-sonner';
import { installFakeBridge, type FakeBridge } from '$lib/desktop/fake';
import { mapCalendarEvent } from '../calendar';
import { permsStore } from '../perms.svelte';
import { userStore } from '../session.svelte';
import { captureConsole } from '../testing/console';
import { TEST_SETTINGS } from '../testing/settings';
import AuthCallbackPage from './AuthCallbackPage.svelte';
import DayView from './DayView.svelte';
import PermissionPage from './PermissionPage.svelte';
import SignInPage from './SignInPage.svelte';

let target: HTMLElement;
let component: ReturnType<typeof mount> | null;
let bridge: FakeBridge;
let requestAnswers: Record<string, boolean>;

async function settle() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
  flushSync();
  await tick();
}

// eslint-disable-next-line @typescript-eslint/no-explicit-any
function show(Component: any, props: Record<string, unknown> = {}) {
  component = mount(Component, { target, props });
  flushSync();
}

const button = (name: string) =>
  [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === name) as HTMLButtonElement;

beforeEach(() => {
  requestAnswers = {};
  bridge = installFakeBridge({
    request_perm: (a) => {
      if (!requestAnswers[(a as { service: string }).service]) throw 'refused';
      return null;
    },
  });
  captureConsole();
  vi.mocked(goto).mockClear();
  vi.mocked(toast.error).mockClear();
  target = document.createElement('div');
  document.body.append(target);
  component = null;
  userStore.user = null;
  Object.assign(permsStore, { audioPermsEnabled: false, micPermsEnabled: false });
});

afterEach(async () => {
  if (component) await unmount(component);
  target.remove();
  bridge.uninstall();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('permission page', () => {
  it('counts a right the store already holds, so granting the other one is enough to go on', async () => {
    permsStore.micPermsEnabled = true;
    requestAnswers = { kTCCServiceAudioCapture: true };
    show(PermissionPage);
    button('Enable System Audio').click();
    await settle();
    button('Continue').click();
    await settle();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['request_perm']);
    expect([permsStore.audioPermsEnabled, permsStore.micPermsEnabled]).toEqual([true, true]);
    expect(goto).toHaveBeenCalledWith('/auth/download');
  });

  it('with one right refused, Continue warns and stays, leaving the store as it was', async () => {
    requestAnswers = { kTCCServiceMicrophone: true };
    show(PermissionPage);
    expect(button('Continue').disabled).toBe(true);
    button('Enable microphone').click();
    button('Enable System Audio').click();
    await settle();
    expect(button('Continue').disabled).toBe(false);
    button('Continue').click();
    await settle();
    expect(toast.error).toHaveBeenLastCalledWith('Error occured with permissions. Try again or contact support!');
    expect(goto).toHaveBeenCalledWith('/auth/permission');
    expect([permsStore.audioPermsEnabled, permsStore.micPermsEnabled]).toEqual([false, false]);
  });
});

describe('sign-in page', () => {
  it('marks missing acceptance, then starts exactly one sign-in a second after the press', async () => {
    vi.useFakeTimers();
    bridge.api.settings = TEST_SETTINGS;
    const auth = vi.spyOn(userStore, 'auth').mockResolvedValue(true);
    show(SignInPage);
    button('Login with Google').click();
    flushSync();
    expect(target.querySelectorAll('.text-red-500').length).toBeGreaterThanOrEqual(3);
    expect(auth).not.toHaveBeenCalled();

    (target.querySelector('#terms') as HTMLElement).click();
    flushSync();
    expect(target.querySelectorAll('.text-red-500')).toHaveLength(0);
    const login = button('Login with Google');
    login.click();
    login.click();
    flushSync();
    expect(login.disabled).toBe(true);
    await vi.advanceTimersByTimeAsync(999);
    expect(auth).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    flushSync();
    expect(auth).toHaveBeenCalledTimes(1);
    expect(target.textContent).toContain('Almost There! Redirecting to');

    button('Click here to go back and retry.').click();
    flushSync();
    expect(button('Login with Google').disabled).toBe(false);
  });
});

describe('sign-in page without its settings', () => {
  async function pressLogin() {
    show(SignInPage);
    (target.querySelector('#terms') as HTMLElement).click();
    flushSync();
    button('Login with Google').click();
    await vi.advanceTimersByTimeAsync(1000);
    await settle();
  }

  it('names the missing setting and stays on its first view, ready again', async () => {
    vi.useFakeTimers();
    bridge.api.settings = { ...TEST_SETTINGS, sign_in_redirect_url: '' };
    const auth = vi.spyOn(userStore, 'auth');
    await pressLogin();
    expect(auth).not.toHaveBeenCalled();
    expect(target.querySelector('[role="alert"]')?.textContent).toBe(
      'Sign-in is not set up: the setting sign_in_redirect_url is missing. Add it to settings.json (see "Settings" in the README) and start Harkwell again.',
    );
    expect(target.textContent).not.toContain('Almost There!');
    expect(button('Login with Google').disabled).toBe(false);
  });

  it.each([
    ['Term of Use', { terms_url: '' }, 'The Terms of Use page is not set up: the setting terms_url is missing. Add it to settings.json (see "Settings" in the README) and start Harkwell again.'],
    ['Privacy Policy', { privacy_url: '' }, 'The Privacy Policy page is not set up: the setting privacy_url is missing. Add it to settings.json (see "Settings" in the README) and start Harkwell again.'],
    ['Privacy Policy', {}, 'The Privacy Policy page could not be opened: Command plugin:opener|open_url not found'],
  ])('says why its %s link opens nothing, and leaves the box as it was', async (link, settings, said) => {
    bridge.api.settings = { ...TEST_SETTINGS, ...settings };
    show(SignInPage);
    button(link).click();
    await settle();
    expect(target.querySelector('[role="alert"]')?.textContent).toBe(said);
    expect(target.querySelector('#terms')?.getAttribute('aria-checked')).toBe('false');
  });

  it('returns to its first view when the browser could not be opened', async () => {
    vi.useFakeTimers();
    bridge.api.settings = TEST_SETTINGS;
    vi.spyOn(userStore, 'auth').mockResolvedValue(false);
    await pressLogin();
    expect(target.textContent).not.toContain('Almost There!');
    expect(button('Login with Google').disabled).toBe(false);
  });
});

describe('sign-in callback page', () => {
  it('sends a visit without a code back to sign-in with a message', async () => {
    show(AuthCallbackPage, { code: null });
    await settle();
    expect(toast.error).toHaveBeenCalledWith('Error during authentication! Retry again.');
    expect(goto).toHaveBeenCalledWith('/auth');
  });

  it('navigates nowhere once it has been left during the success view', async () => {
    vi.useFakeTimers();
    vi.spyOn(userStore, 'handleCallback').mockResolvedValue(true);
    show(AuthCallbackPage, { code: 'c' });
    await vi.advanceTimersByTimeAsync(10);
    flushSync();
    expect(target.textContent).toContain('Sign-In Successful!');
    await unmount(component!);
    component = null;
    await vi.advanceTimersByTimeAsync(5000);
    expect(goto).not.toHaveBeenCalled();
  });
});

describe('day view', () => {
  const at = (h: number, m: number) => new Date(2025, 2, 5, h, m).toISOString();
  const meeting = (id: string, from: string, to: string, date?: string) => {
    const e = mapCalendarEvent({ id, summary: id, start: { dateTime: from }, end: { dateTime: to } })!;
    return date ? { ...e, date } : e;
  };

  it('draws the day of its key at one pixel a minute, with the now-line only on today', () => {
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
    vi.setSystemTime(new Date(2025, 2, 5, 9, 10));
    const events = [meeting('standup', at(9, 0), at(9, 30)), meeting('other day', at(9, 0), at(10, 0), '2025-03-06')];
    show(DayView, { events, selectedDate: null });
    const blocks = [...target.querySelectorAll<HTMLElement>('[data-testid="event-block"]')];
    expect(blocks.map((b) => [b.style.top, b.style.height])).toEqual([['540px', '26px']]);
    expect(blocks[0].textContent).toContain('• In Progress');
    expect(target.querySelector<HTMLElement>('[data-testid="now-line"]')?.style.top).toBe('550px');
  });

  it('lays a short meeting out on one line, title first, and keeps whole titles on hover', () => {
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
    vi.setSystemTime(new Date(2025, 2, 5, 7, 0));
    const long = 'Quarterly planning with the whole product group, the regional leads and our guests from finance';
    const events = [{ ...meeting('short', at(9, 0), at(9, 15)), title: long }, { ...meeting('tall', at(10, 0), at(11, 30)), title: long }];
    show(DayView, { events, selectedDate: null });
    const [short, tall] = [...target.querySelectorAll<HTMLElement>('[data-testid="event-block"]')];
    expect([...short.children].map((c) => c.textContent)).toEqual([long, '9:00 AM - 9:15 AM']);
    expect(short.style.minHeight).toBe('16px');
    expect([...tall.children].map((c) => c.textContent)).toEqual(['10:00 AM - 11:30 AM', long]);
    expect((tall.children[1] as HTMLElement).style.getPropertyValue('-webkit-line-clamp')).toBe('2');
    for (const block of [short, tall]) expect(block.title).toBe(`${long}\n${block.textContent!.includes('9:15') ? '9:00 AM - 9:15 AM' : '10:00 AM - 11:30 AM'}`);
  });

  it('shows the empty day without a now-line on another date', () => {
    show(DayView, { events: [], selectedDate: { year: 2020, month: 1, day: 1 } });
    expect(target.textContent).toContain('No events scheduled for this date');
    expect(target.querySelector('[data-testid="now-line"]')).toBeNull();
  });
});
