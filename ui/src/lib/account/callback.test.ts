import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}) }));
vi.mock('svelte-sonner', () => ({ toast: { error: vi.fn(), success: vi.fn() } }));
vi.mock('$lib/note/data/notesDb.svelte', () => ({ insertNote: vi.fn(async () => 1) }));

import { callbackGuard, initiateCallback, type CallbackContext } from './callback';
import { permsStore } from './perms.svelte';
import { userStore } from './session.svelte';
import { captureConsole } from './testing/console';

let navigations: string[];
let alive: boolean;
let shown: boolean;

function context(models: boolean | Error): CallbackContext {
  return {
    navigate: (path) => navigations.push(path),
    modelsExist: async () => {
      if (models instanceof Error) throw models;
      return models;
    },
    succeeded: () => (shown = true),
    alive: () => alive,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  navigations = [];
  alive = true;
  shown = false;
  captureConsole();
  userStore.user = null;
  Object.assign(permsStore, { audioPermsEnabled: true, micPermsEnabled: true });
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('the callback guard', () => {
  it.each([
    ['a code and nobody signed in', 'c', false, true, 'exchange'],
    ['the user appearing after the exchange', 'c', true, false, 'skip'],
    ['no code', null, false, true, 'missing-code'],
    ['an empty code', '', false, true, 'missing-code'],
    ['a user already signed in', 'c', true, true, 'signed-in'],
  ])('%s', (_n, code, signedIn, first, outcome) => expect(callbackGuard(code, signedIn, first)).toBe(outcome));
});

describe('completing the callback', () => {
  it.each([
    ['both rights and both models, signed in', [true, true], true, true, '/private/dashboard'],
    ['a model missing', [true, true], false, true, '/auth/download'],
    ['a right missing, no models', [true, false], false, true, '/auth/permission'],
    ['the user not yet restored', [true, true], true, false, '/auth'],
  ])('goes on after two seconds of success: %s', async (_n, [audio, mic], models, signedIn, target) => {
    vi.spyOn(userStore, 'handleCallback').mockImplementation(async () => {
      if (signedIn) userStore.user = { id: 'u' };
      return true;
    });
    Object.assign(permsStore, { audioPermsEnabled: audio, micPermsEnabled: mic });
    const check = vi.fn(async () => models);
    const run = initiateCallback('c', { ...context(models), modelsExist: check });
    await vi.advanceTimersByTimeAsync(1999);
    expect([shown, navigations, check.mock.calls.length]).toEqual([true, [], 0]);
    await vi.advanceTimersByTimeAsync(1);
    await run;
    expect(check).toHaveBeenCalledTimes(1);
    expect(navigations).toEqual([target]);
  });

  it('returns to sign-in at once when the exchange fails', async () => {
    vi.spyOn(userStore, 'handleCallback').mockResolvedValue(false);
    await initiateCallback('c', context(true));
    expect([shown, navigations]).toEqual([false, ['/auth']]);
  });

  it('returns to sign-in after the success view when the model check fails', async () => {
    vi.spyOn(userStore, 'handleCallback').mockResolvedValue(true);
    const run = initiateCallback('c', context(new Error('fs refused')));
    await vi.advanceTimersByTimeAsync(2000);
    await run;
    expect([shown, navigations]).toEqual([true, ['/auth']]);
  });

  it('does nothing more once the page has gone', async () => {
    vi.spyOn(userStore, 'handleCallback').mockResolvedValue(true);
    const run = initiateCallback('c', context(true));
    await vi.advanceTimersByTimeAsync(500);
    alive = false;
    await vi.advanceTimersByTimeAsync(5000);
    await run;
    expect(navigations).toEqual([]);
  });
});
