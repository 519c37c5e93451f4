import { afterEach, describe, expect, it, vi } from 'vitest';
const goto = vi.fn(async (_url: string) => {});
vi.mock('$app/navigation', () => ({ goto: (url: string) => goto(url) }));

import { deepLinkTarget, runRouteGuard, takeLaunchLink } from './routing';
import { installFakeNative } from '$lib/note/testing/fakeNative';
import { insertNote, resetConnection } from '$lib/note/data/notesDb.svelte';

afterEach(() => vi.restoreAllMocks());

describe('route guard', () => {
  it.each([
    { signedIn: false, permsGranted: true, models: true, route: '/auth', log: '1' },
    { signedIn: false, permsGranted: false, models: false, route: '/auth', log: '1' },
    { signedIn: true, permsGranted: false, models: true, route: '/auth/permission', log: '2' },
    { signedIn: true, permsGranted: true, models: false, route: '/auth/download', log: 'No model found, navigating to download page' },
    { signedIn: true, permsGranted: true, models: true, route: '/private/dashboard', log: '4' },
  ])('signed in $signedIn, permissions $permsGranted, models $models: $route', async ({ signedIn, permsGranted, models, route, log }) => {
    const logs = vi.spyOn(console, 'log').mockImplementation(() => {});
    const navigate = vi.fn();
    const modelsExist = vi.fn(async () => models);
    await runRouteGuard({ signedIn, permsGranted, modelsExist, navigate });
    expect(navigate.mock.calls).toEqual([[route]]);
    expect(logs.mock.calls).toEqual([[log]]);
    // The model folders are looked at only for a signed-in user with permissions.
    expect(modelsExist).toHaveBeenCalledTimes(signedIn && permsGranted ? 1 : 0);
  });

  it('leaves a person who went to another page during the model check where they are', async () => {
    const logs = vi.spyOn(console, 'log').mockImplementation(() => {});
    for (const models of [true, false]) {
      let here = true;
      const navigate = vi.fn();
      const modelsExist = async () => {
        here = false; // a New Meeting pressed meanwhile
        return models;
      };
      await runRouteGuard({ signedIn: true, permsGranted: true, modelsExist, navigate, stillOnFirstPage: () => here });
      expect(navigate).not.toHaveBeenCalled();
    }
    expect(logs).not.toHaveBeenCalled();
  });

  it('keeps the note of a New Meeting pressed at start whose navigation the router does not show yet', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const native = installFakeNative();
    resetConnection();
    try {
      // Navigations in the order they were started: the router follows the last one.
      const started: string[] = [];
      goto.mockImplementation(async (url) => void started.push(url));
      let found!: (models: boolean) => void;
      const guard = runRouteGuard({
        signedIn: true,
        permsGranted: true,
        modelsExist: () => new Promise((resolve) => (found = resolve)),
        navigate: (path) => started.push(path),
        // Neither the address nor the router's navigating state has changed yet.
        stillOnFirstPage: () => true,
        shownPath: () => '/private/dashboard',
      });
      await insertNote();
      found(true);
      await guard;
      expect(started).toEqual([`/private/note?slug=${native.rows[0].slug}`]);
    } finally {
      native.uninstall();
      goto.mockReset();
    }
  });

  it('does not wait for its navigation, and a failing model check navigates nowhere', async () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const never = new Promise(() => {});
    await runRouteGuard({ signedIn: false, permsGranted: true, modelsExist: async () => true, navigate: () => never });
    const navigate = vi.fn();
    await expect(
      runRouteGuard({ signedIn: true, permsGranted: true, modelsExist: async () => Promise.reject('fs refused'), navigate }),
    ).rejects.toBe('fs refused');
    expect(navigate).not.toHaveBeenCalled();
  });
});

describe('deep link target', () => {
  it.each([
    ['harkwell://auth/callback?code=C', '/auth/callback?code=C'],
    ['harkwell://private/note?slug=abc', '/private/note?slug=abc'],
    ['harkwell://private/dashboard/', '/private/dashboard'],
    ['harkwell:///auth', '/auth'],
    ['harkwell://', '/'],
    ['harkwell://auth/../private/calendar', '/private/calendar'],
    ['harkwell://auth/callback?code=a%20b#x', '/auth/callback?code=a%20b#x'],
  ])('%s opens %s from the root', (link, target) => {
    expect(deepLinkTarget(link)).toBe(target);
  });

  it.each([
    ['another origin', 'harkwell:////evil.example/auth'],
    ['backslashes to another origin', 'harkwell://\\\\evil.example/auth'],
    ['an absolute address inside', 'harkwell://https://evil.example/auth'],
    ['another scheme', 'https://evil.example/auth'],
    ['the scheme later in the text', 'xharkwell://auth'],
    ['an unknown route', 'harkwell://private/auth/callback?code=C'],
    ['a route in other case', 'harkwell://Auth'],
    ['a file of the UI', 'harkwell://notification.html'],
    ['not text', 42],
  ])('refuses %s', (_what, link) => {
    expect(deepLinkTarget(link)).toBeNull();
  });
});

describe('launch link', () => {
  it('is asked for once per session, and a later load follows nothing', async () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    const getCurrent = vi.fn(async () => ['harkwell://auth/callback?code=C']);
    await expect(takeLaunchLink(storage, getCurrent)).resolves.toBe('harkwell://auth/callback?code=C');
    await expect(takeLaunchLink(storage, getCurrent)).resolves.toBeUndefined();
    expect(getCurrent).toHaveBeenCalledTimes(1);
  });

  it('without a launch link gives nothing', async () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    await expect(takeLaunchLink(storage, async () => null)).resolves.toBeUndefined();
  });
});
