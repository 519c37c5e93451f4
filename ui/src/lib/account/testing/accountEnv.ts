// What the account tests run against: an empty local storage, the desktop bridge with the
// test settings, the outside web answered by the test, and the console captured.
import { vi } from 'vitest';
import { installFakeBridge, type FakeBridge, type FakeHandler } from '$lib/desktop/fake';
import { captureConsole, type ConsoleLog } from './console';
import { installFakeWeb, type FakeWeb } from './fakeWeb';
import { TEST_SETTINGS } from './settings';

export interface AccountEnv {
  bridge: FakeBridge;
  web: FakeWeb;
  log: ConsoleLog;
}

export function installAccountEnv(handlers: Record<string, FakeHandler> = {}): AccountEnv {
  localStorage.clear();
  const bridge = installFakeBridge(handlers);
  bridge.api.settings = TEST_SETTINGS;
  return { bridge, web: installFakeWeb(), log: captureConsole() };
}

/** Fails when the console showed one of the secrets, then removes the stand-ins, stubs and spies. */
export function uninstallAccountEnv(env: AccountEnv, secrets: string[]): void {
  env.log.expectNone(secrets);
  env.bridge.uninstall();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
}
