// The key-value store wrapper sends each of the 25 granted commands with the argument names the
// native service reads.
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from './fake';
import * as store from './store';

let fake: FakeBridge | undefined;
afterEach(() => fake?.uninstall());

describe('store wrapper', () => {
  it('names every command and argument as the service expects', async () => {
    const strategy = { strategy: 'debounce', interval: 5 } as const;
    const calls: [() => Promise<unknown>, string, unknown][] = [
      [() => store.load('a'), 'load', { id: 'a' }],
      [() => store.getStoreState('a'), 'get_store_state', { id: 'a' }],
      [() => store.patch('a', { k: 1 }), 'patch', { id: 'a', state: { k: 1 } }],
      [() => store.save('a'), 'save', { id: 'a' }],
      [() => store.saveNow('a'), 'save_now', { id: 'a' }],
      [() => store.saveSome(['a']), 'save_some', { ids: ['a'] }],
      [() => store.saveSomeNow(['a']), 'save_some_now', { ids: ['a'] }],
      [() => store.saveAll(), 'save_all', {}],
      [() => store.saveAllNow(), 'save_all_now', {}],
      [() => store.unload('a'), 'unload', { id: 'a' }],
      [() => store.destroy('a'), 'destroy', { id: 'a' }],
      [() => store.getStoreIds(), 'get_store_ids', {}],
      [() => store.getStorePath('a'), 'get_store_path', { id: 'a' }],
      [() => store.getStoreCollectionPath(), 'get_store_collection_path', {}],
      [() => store.setStoreCollectionPath('/x'), 'set_store_collection_path', { path: '/x' }],
      [() => store.setStoreOptions('a', { saveOnChange: true }), 'set_store_options', { id: 'a', options: { saveOnChange: true } }],
      [() => store.allowSave(['a']), 'allow_save', { ids: ['a'] }],
      [() => store.denySave(['a']), 'deny_save', { ids: ['a'] }],
      [() => store.allowSync(['a']), 'allow_sync', { ids: ['a'] }],
      [() => store.denySync(['a']), 'deny_sync', { ids: ['a'] }],
      [() => store.setAutosave(100), 'set_autosave', { interval: 100 }],
      [() => store.clearAutosave(), 'clear_autosave', {}],
      [() => store.getDefaultSaveStrategy(), 'get_default_save_strategy', {}],
      [() => store.getSaveStrategy('a'), 'get_save_strategy', { id: 'a' }],
      [() => store.setSaveStrategy('a', strategy), 'set_save_strategy', { id: 'a', strategy }],
    ];
    fake = installFakeBridge(Object.fromEntries(calls.map(([, cmd]) => [`plugin:store|${cmd}`, () => null])));
    for (const [run] of calls) await run();
    expect(new Set(calls.map((c) => c[1])).size).toBe(25);
    expect(fake.calls.map((c) => [c.cmd, c.args ?? {}])).toEqual(calls.map(([, cmd, args]) => [`plugin:store|${cmd}`, args]));
  });
});
