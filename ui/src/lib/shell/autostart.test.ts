import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '$lib/desktop/fake';
import { AutostartSetting, DISABLE_FAILED, ENABLE_FAILED } from './autostart.svelte';

/** A service whose answers the test releases one by one. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, fail) => ((resolve = ok), (reject = fail)));
  return { promise, resolve, reject };
}

let bridge: FakeBridge;
let pending: Record<string, ReturnType<typeof deferred<unknown>>[]>;
let shown: string[];
let setting: AutostartSetting;
const flush = () => new Promise((r) => setTimeout(r, 0));

function answer(cmd: string, how: 'ok' | 'fail', value?: unknown) {
  const d = pending[cmd].shift()!;
  if (how === 'ok') d.resolve(value);
  else d.reject(value);
  return flush();
}

beforeEach(() => {
  pending = { is_enabled: [], enable: [], disable: [] };
  const h = (cmd: string) => () => {
    const d = deferred<unknown>();
    pending[cmd].push(d);
    return d.promise;
  };
  bridge = installFakeBridge({
    'plugin:autostart|is_enabled': h('is_enabled'),
    'plugin:autostart|enable': h('enable'),
    'plugin:autostart|disable': h('disable'),
  });
  shown = [];
  setting = new AutostartSetting((m) => shown.push(m));
  vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

const sent = () => bridge.calls.map((c) => [c.cmd.split('|')[1], c.args]);

describe('launch at login', () => {
  it('shows off until the service answers, then its answer', async () => {
    setting.load();
    expect(setting.enabled).toBe(false);
    await answer('is_enabled', 'ok', true);
    expect(setting.enabled).toBe(true);
    expect(console.log).toHaveBeenCalledWith('autostart enabled: true');
  });

  it('a failed first read leaves the switch off and says so on the console', async () => {
    setting.load();
    await answer('is_enabled', 'fail', 'no autostart folder');
    expect(setting.enabled).toBe(false);
    expect(console.log).toHaveBeenCalledWith('error reading autostart: ', 'no autostart folder');
    expect(shown).toEqual([]);
  });

  it('keeps the user turn when the first read answers late', async () => {
    setting.load();
    void setting.turn(true);
    await answer('enable', 'ok');
    await answer('is_enabled', 'ok', false);
    expect(setting.enabled).toBe(true);
  });

  it('sends one call per turn, in turn order, with no read back', async () => {
    void setting.turn(true);
    void setting.turn(false);
    void setting.turn(true);
    expect(sent()).toEqual([
      ['enable', {}],
      ['disable', {}],
      ['enable', {}],
    ]);
    await answer('enable', 'ok');
    await answer('disable', 'ok');
    await answer('enable', 'ok');
    expect(setting.enabled).toBe(true);
    expect(sent()).toHaveLength(3);
  });

  it.each([
    { on: true, cmd: 'enable', line: 'error enabling autostart: ', toast: ENABLE_FAILED },
    { on: false, cmd: 'disable', line: 'error disabling autostart: ', toast: DISABLE_FAILED },
  ])('a failed $cmd puts the switch back and says so', async ({ on, cmd, line, toast }) => {
    setting.enabled = !on;
    void setting.turn(on);
    expect(setting.enabled).toBe(on);
    await answer(cmd, 'fail', 'not permitted');
    expect(setting.enabled).toBe(!on);
    expect(shown).toEqual([toast]);
    expect(console.log).toHaveBeenCalledWith(line, 'not permitted');
  });

  it('a failure of an earlier turn does not undo a later one', async () => {
    void setting.turn(true);
    void setting.turn(false);
    await answer('enable', 'fail', 'busy');
    expect(setting.enabled).toBe(false);
    await answer('disable', 'ok');
    expect(setting.enabled).toBe(false);
    expect(shown).toEqual([ENABLE_FAILED]);
  });
});
