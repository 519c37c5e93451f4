import { beforeEach, describe, expect, it, vi } from 'vitest';

const steps: string[] = [];
const failAt = { step: '' };
const user = { value: null as object | null };
const windowsLike = { value: true };

function step(name: string) {
  return async () => {
    steps.push(name);
    if (failAt.step === name) throw `${name} failed`;
  };
}

vi.mock('./tray', () => ({ createTray: step('tray') }));
vi.mock('$lib/note/data/noteFiles', () => ({ createAppFolders: step('folders') }));
vi.mock('$lib/note/data/notesDb.svelte', () => ({ createTables: step('tables') }));
vi.mock('./platform', () => ({ isWindows: () => windowsLike.value }));
vi.mock('./account.svelte', () => {
  const userStore = {
    user: null as object | null,
    async init() {
      steps.push('user');
      userStore.user = user.value;
    },
  };
  return {
    userStore,
    startCalendarPolling: () => steps.push('polling'),
    checkPerms: step('perms'),
  };
});

import { init, startup } from './startup.svelte';

beforeEach(() => {
  steps.length = 0;
  failAt.step = '';
  user.value = null;
  windowsLike.value = true;
  startup.error = null;
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

describe('start-up', () => {
  it.each([
    { name: 'nobody signed in', signedIn: false, windowsLike: true, order: ['tray', 'user', 'folders', 'tables'] },
    { name: 'signed in', signedIn: true, windowsLike: true, order: ['tray', 'user', 'polling', 'folders', 'tables'] },
    { name: 'a system asking for permissions', signedIn: false, windowsLike: false, order: ['tray', 'user', 'folders', 'tables', 'perms'] },
  ])('$name: $order', async ({ signedIn, windowsLike: w, order }) => {
    user.value = signedIn ? { id: 'u' } : null;
    windowsLike.value = w;
    await init();
    expect(steps).toEqual(order);
    expect(startup.error).toBeNull();
  });

  it.each([
    ['tray', ['tray']],
    ['folders', ['tray', 'user', 'folders']],
    ['tables', ['tray', 'user', 'folders', 'tables']],
  ])('a failing %s step stops the start-up and is shown, not swallowed', async (failing, order) => {
    failAt.step = failing;
    await expect(init()).resolves.toBeUndefined();
    expect(steps).toEqual(order);
    expect(startup.error).toBe(`${failing} failed`);
  });
});
