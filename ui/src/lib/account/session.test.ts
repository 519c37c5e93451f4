import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

// Each test loads the account modules afresh (the sign-in client with them): on a loaded
// machine one test can take several seconds.
vi.setConfig({ testTimeout: 30_000 });

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}) }));
vi.mock('svelte-sonner', () => ({ toast: { error: vi.fn(), success: vi.fn() } }));
vi.mock('$lib/note/data/notesDb.svelte', () => ({ insertNote: vi.fn(async () => 1) }));
// The sign-in client as it is, counting the clients made.
const clients = vi.hoisted(() => ({ made: 0 }));
vi.mock('@supabase/auth-js', async (original) => {
  const code = await original<typeof import('@supabase/auth-js')>();
  class CountedClient extends code.AuthClient {
    constructor(...args: ConstructorParameters<typeof code.AuthClient>) {
      super(...args);
      clients.made += 1;
    }
  }
  return { ...code, AuthClient: CountedClient };
});

import { goto } from '$app/navigation';
import { toast } from 'svelte-sonner';
import type { FakeBridge } from '$lib/desktop/fake';
import { installAccountEnv, uninstallAccountEnv, type AccountEnv } from './testing/accountEnv';
import type { ConsoleLog } from './testing/console';
import { installFakeAuth, sessionRecord, type FakeAuth } from './testing/fakeAuth';
import { json, type FakeWeb } from './testing/fakeWeb';
import { findLeaks } from './testing/leaks';
import { TEST_SETTINGS } from './testing/settings';

const EVENTS = 'GET /calendar/v3/calendars/primary/events';
const TOKEN_KEYS = ['ACCESS_KEY', 'REFRESH_KEY', 'ACCESS_TOKEN_EXPIRE'];
const SECRETS = ['hosted-access', 'hosted-refresh', 'provider-access', 'provider-refresh', 'code-1', 'code-2', TEST_SETTINGS.google_client_secret];

let env: AccountEnv;
let bridge: FakeBridge;
let web: FakeWeb;
let fakeAuth: FakeAuth;
let log: ConsoleLog;
let opened: string[];

// Each test gets its own account module (and so its own auth client), as on a fresh load.
async function load() {
  vi.resetModules();
  const session = await import('./session.svelte');
  const perms = await import('./perms.svelte');
  const calendar = await import('./calendar');
  return { ...session, ...perms, ...calendar };
}

// The auth client is a large module and each test loads the account module afresh: under a
// busy parallel run the first load alone can take seconds.
vi.setConfig({ testTimeout: 30_000 });
beforeAll(async () => {
  await import('./session.svelte');
}, 60_000);

const tokens = () => TOKEN_KEYS.map((k) => localStorage.getItem(k));

beforeEach(() => {
  opened = [];
  env = installAccountEnv({
    'plugin:opener|open_url': (args) => {
      opened.push((args as { url: string }).url);
      return null;
    },
  });
  ({ bridge, web, log } = env);
  fakeAuth = installFakeAuth(web);
  web.routes.set(EVENTS, () => json({ items: [] }));
  vi.mocked(goto).mockClear();
  vi.mocked(toast.error).mockClear();
});

afterEach(async () => {
  (await import('./calendar')).stopCalendarPolling();
  uninstallAccountEnv(env, SECRETS);
});

async function signIn(store: Awaited<ReturnType<typeof load>>['userStore']): Promise<string> {
  await store.auth();
  return fakeAuth.authorize(opened.at(-1)!);
}

describe('starting the sign-in', () => {
  it('opens the hosted Google sign-in in the system browser with PKCE and offline access', async () => {
    const { userStore } = await load();
    expect(await userStore.auth()).toBe(true);
    expect(opened).toHaveLength(1);
    const url = new URL(opened[0]);
    expect(url.origin + url.pathname).toBe('http://127.0.0.1:9/auth-project/auth/v1/authorize');
    const q = url.searchParams;
    expect([q.get('provider'), q.get('redirect_to'), q.get('access_type'), q.get('prompt'), q.get('code_challenge_method')]).toEqual([
      'google',
      TEST_SETTINGS.sign_in_redirect_url,
      'offline',
      'consent',
      's256',
    ]);
    expect(q.get('scopes')).toMatch(/calendar\.readonly$/);
    expect(localStorage.getItem('harkwellAuth-code-verifier')).toBeTruthy();
    expect(userStore.user).toBeNull();
  });

  it.each([
    ['auth_url', ['auth_url'], 'Sign-in is not set up: the setting auth_url is missing.'],
    ['both keys', ['auth_url', 'auth_public_key'], 'Sign-in is not set up: the settings auth_url, auth_public_key are missing.'],
    ['the redirect page', ['sign_in_redirect_url'], 'Sign-in is not set up: the setting sign_in_redirect_url is missing.'],
  ])('without %s says which setting is missing and opens nothing', async (_name, unset, line) => {
    bridge.api.settings = { ...TEST_SETTINGS, ...Object.fromEntries(unset.map((k) => [k, ''])) };
    const { userStore } = await load();
    expect(await userStore.auth()).toBe(false);
    expect(opened).toEqual([]);
    expect(web.requests).toHaveLength(0);
    expect(log.has('error', line)).toBe(true);
  });

  it('reports a browser that cannot be opened with a toast', async () => {
    bridge.api.core.invoke = async () => {
      throw 'Command plugin:opener|open_url not allowed by ACL';
    };
    const { userStore } = await load();
    expect(await userStore.auth()).toBe(false);
    expect(toast.error).toHaveBeenCalledWith('Failed to login with Google');
    expect(log.has('error', 'Error while authentication: ')).toBe(true);
  });
});

describe('completing the sign-in', () => {
  it('exchanges the code once, stores the provider tokens due now, restores the user and starts polling', async () => {
    const { userStore, permsStore } = await load();
    const code = await signIn(userStore);
    const before = Date.now();
    expect(await userStore.handleCallback(code)).toBe(true);

    expect(tokens().slice(0, 2)).toEqual(['provider-access', 'provider-refresh']);
    const expiry = Number(localStorage.getItem('ACCESS_TOKEN_EXPIRE'));
    expect(expiry).toBeGreaterThanOrEqual(before);
    expect(expiry).toBeLessThanOrEqual(Date.now());
    expect(localStorage.getItem('harkwellAuth')).toContain('hosted-refresh');
    await vi.waitFor(() => expect(userStore.user?.user_metadata?.full_name).toBe('Ann Lee'));
    await vi.waitFor(() => expect(web.to(EVENTS).length).toBeGreaterThan(0));
    expect(web.to(EVENTS)[0].headers.get('authorization')).toBe('Bearer provider-access');
    expect([permsStore.audioPermsEnabled, permsStore.micPermsEnabled]).toEqual([true, true]);

    // The same code a second time is refused.
    expect(await userStore.handleCallback(code)).toBe(false);
  });

  it('refuses a sign-in without a provider refresh token: nothing stays stored and the user is told', async () => {
    fakeAuth.withoutProviderRefreshToken = true;
    const { userStore } = await load();
    const code = await signIn(userStore);
    expect(await userStore.handleCallback(code)).toBe(false);
    expect(tokens()).toEqual([null, null, null]);
    expect(localStorage.getItem('harkwellAuth')).toBeNull();
    expect(toast.error).toHaveBeenCalledTimes(1);
    expect(userStore.user).toBeNull();
    expect(web.to(EVENTS)).toHaveLength(0);
  });

  it.each([
    ['an unknown code', async () => 'code-unknown'],
    [
      'a code of an earlier attempt (the verifier was replaced)',
      async (store: Awaited<ReturnType<typeof load>>['userStore']) => {
        const first = await signIn(store);
        await signIn(store);
        return first;
      },
    ],
  ])('answers false for %s and starts nothing', async (_name, codeFor) => {
    const { userStore } = await load();
    await userStore.auth();
    const code = await codeFor(userStore);
    expect(await userStore.handleCallback(code)).toBe(false);
    expect(tokens()).toEqual([null, null, null]);
    expect(web.to(EVENTS)).toHaveLength(0);
    await Promise.resolve();
    expect(userStore.user).toBeNull();
  });

  it('does not start polling again while meetings are listed', async () => {
    const { userStore, mapCalendarEvent } = await load();
    userStore.calendarEvents = [
      mapCalendarEvent({ id: 'a', start: { dateTime: '2025-03-05T09:00:00Z' }, end: { dateTime: '2025-03-05T10:00:00Z' } })!,
    ];
    expect(await userStore.handleCallback(await signIn(userStore))).toBe(true);
    await vi.waitFor(() => expect(userStore.user).not.toBeNull());
    expect(web.to(EVENTS)).toHaveLength(0);
  });
});

describe('restoring the sign-in at start', () => {
  it('leaves a fresh install signed out, asks nothing, and sets both capture flags', async () => {
    const { userStore, permsStore } = await load();
    await userStore.init();
    expect(userStore.user).toBeNull();
    expect(web.requests).toHaveLength(0);
    expect(goto).not.toHaveBeenCalled();
    expect([permsStore.audioPermsEnabled, permsStore.micPermsEnabled]).toEqual([true, true]);
  });

  it.each([
    ['nobody has signed in', null, 0, null],
    ['a session is stored', JSON.stringify(sessionRecord()), 1, 'ann@example.test'],
  ])('makes the sign-in client at start only when it has something to restore: %s', async (_name, stored, made, email) => {
    if (stored !== null) localStorage.setItem('harkwellAuth', stored);
    localStorage.setItem('REFRESH_KEY', 'provider-refresh');
    localStorage.setItem('ACCESS_TOKEN_EXPIRE', String(Date.now() + 600_000));
    clients.made = 0;
    const { userStore } = await load();
    await userStore.init();
    expect(userStore.user?.email ?? null).toBe(email);
    expect(clients.made).toBe(made);
  });

  it('a web storage that throws stops nothing: the start asks the client, which finds nobody', async () => {
    const refused = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('The operation is insecure.', 'SecurityError');
    });
    try {
      clients.made = 0;
      const { userStore } = await load();
      await userStore.init();
      expect(userStore.user).toBeNull();
      expect(clients.made).toBe(1);
    } finally {
      refused.mockRestore();
    }
  });

  it('restores a stored session with a valid provider token without renewing it', async () => {
    localStorage.setItem('harkwellAuth', JSON.stringify(sessionRecord()));
    localStorage.setItem('REFRESH_KEY', 'provider-refresh');
    localStorage.setItem('ACCESS_KEY', 'provider-access');
    localStorage.setItem('ACCESS_TOKEN_EXPIRE', String(Date.now() + 600_000));
    const { userStore } = await load();
    await userStore.init();
    expect(userStore.user?.email).toBe('ann@example.test');
    expect(web.to('POST /token')).toHaveLength(0);
    expect(goto).not.toHaveBeenCalled();
  });

  it.each([['absent', null], ['empty', '']])('signs out a session whose provider refresh token is %s', async (_name, refresh) => {
    localStorage.setItem('harkwellAuth', JSON.stringify(sessionRecord()));
    if (refresh !== null) localStorage.setItem('REFRESH_KEY', refresh);
    localStorage.setItem('ACCESS_KEY', 'provider-access');
    const { userStore } = await load();
    await userStore.init();
    await vi.waitFor(() => expect(goto).toHaveBeenCalledWith('/auth'));
    expect(userStore.user).toBeNull();
    expect(tokens()).toEqual([null, null, null]);
    expect(localStorage.getItem('harkwellAuth')).toBeNull();
  });
});

describe('signing out', () => {
  it.each([
    ['the service agrees', false],
    ['the sign-out request fails', true],
  ])('clears everything on this machine when %s', async (_name, fail) => {
    fakeAuth.failLogout = fail;
    const { userStore, mapCalendarEvent } = await load();
    expect(await userStore.handleCallback(await signIn(userStore))).toBe(true);
    await vi.waitFor(() => expect(userStore.user).not.toBeNull());
    localStorage.setItem('UNRELATED', 'kept');
    userStore.calendarEvents = [
      mapCalendarEvent({ id: 'a', start: { dateTime: '2025-03-05T09:00:00Z' }, end: { dateTime: '2025-03-05T10:00:00Z' } })!,
    ];

    await userStore.logout();
    expect(fakeAuth.logouts).toBeGreaterThanOrEqual(1);
    expect(userStore.user).toBeNull();
    expect(userStore.calendarEvents).toEqual([]);
    expect(tokens()).toEqual([null, null, null]);
    expect(localStorage.getItem('harkwellAuth')).toBeNull();
    expect(localStorage.getItem('UNRELATED')).toBe('kept');
    expect(userStore.getAccessToken()).toBeNull();
    expect(goto).toHaveBeenCalledWith('/auth');
    expect(log.has('error', 'Logout error:')).toBe(fail);

    // The next start finds nobody.
    const fresh = await load();
    await fresh.userStore.init();
    expect(fresh.userStore.user).toBeNull();
  });
});

describe('errors of the authentication service', () => {
  const BASE = '/auth-project/auth/v1';
  it.each([
    [
      'a refused code exchange echoing the code and the verifier',
      'Code exchange failed:',
      async (userStore: Awaited<ReturnType<typeof load>>['userStore']) => {
        const code = await signIn(userStore);
        const verifier = localStorage.getItem('harkwellAuth-code-verifier')!;
        web.routes.set(`POST ${BASE}/token`, async (req) => {
          const { auth_code, code_verifier } = JSON.parse(req.body);
          return json({ code: 400, error_code: 'bad_code', msg: `no flow for ${auth_code} with ${code_verifier}` }, 400);
        });
        expect(await userStore.handleCallback(code)).toBe(false);
        return [code, verifier];
      },
    ],
    [
      'a failed sign-out echoing the session',
      'Logout error:',
      async (userStore: Awaited<ReturnType<typeof load>>['userStore']) => {
        expect(await userStore.handleCallback(await signIn(userStore))).toBe(true);
        await vi.waitFor(() => expect(userStore.user).not.toBeNull());
        web.routes.set(`POST ${BASE}/logout`, () =>
          json({ code: 500, msg: `session hosted-access\nhosted-refresh of provider-refresh ${btoa('x:provider-access')} unavailable` }, 500),
        );
        await userStore.logout();
        return [];
      },
    ],
  ])('logs %s without a secret', async (_name, line, act) => {
    const { userStore } = await load();
    const known = await act(userStore);
    expect(log.has('error', line)).toBe(true);
    expect(findLeaks(log.lines.map((l) => l.text).join('\n'), [...known, ...SECRETS])).toEqual([]);
  });
});
