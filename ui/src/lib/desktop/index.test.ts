import { afterEach, describe, expect, it } from 'vitest';
import { Channel, invoke, listen } from './index';
import { installFakeBridge, type FakeBridge } from './fake';

let fake: FakeBridge | undefined;
afterEach(() => fake?.uninstall());

describe('page API over a fake bridge', () => {
  it('round-trips a command with a channel and an event', async () => {
    fake = installFakeBridge({ 'plugin:upload|download': () => null });
    const progress: number[] = [];
    const ch = new Channel<{ progress: number }>((m) => progress.push(m.progress));
    const events: unknown[] = [];
    const unlisten = await listen<{ text: string }>('llm-chunk', (e) => events.push(e.payload.text));

    await invoke('plugin:upload|download', { url: 'https://x/a.zip', onProgress: ch });
    expect(fake.calls).toEqual([{ cmd: 'plugin:upload|download', args: { url: 'https://x/a.zip', onProgress: `__CHANNEL__:${ch.id}` } }]);
    fake.sendToChannel(ch.id, { progress: 10 });
    fake.emitNative('llm-chunk', { text: 'hi' });
    unlisten();
    fake.emitNative('llm-chunk', { text: 'gone' });
    expect(progress).toEqual([10]);
    expect(events).toEqual(['hi']);
  });

  it('rejects unknown commands with the native text, and fails clearly without a bridge', async () => {
    fake = installFakeBridge();
    await expect(invoke('hide_notification')).rejects.toBe('Command hide_notification not found');
    fake.uninstall();
    fake = undefined;
    expect(() => invoke('x')).toThrow('the desktop bridge is not available on this page');
  });
});
