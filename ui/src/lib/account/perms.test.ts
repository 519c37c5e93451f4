import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('svelte-sonner', () => ({ toast: { error: vi.fn(), success: vi.fn() } }));

import { toast } from 'svelte-sonner';
import { installFakeBridge, type FakeBridge } from '$lib/desktop/fake';
import { AUDIO_DENIED_TOAST, MIC_DENIED_TOAST, checkPerms, permsStore, requestAudioCapturePerm, requestMicPerm } from './perms.svelte';
import { captureConsole, type ConsoleLog } from './testing/console';

let bridge: FakeBridge;
let log: ConsoleLog;

function answering(check: Record<string, unknown>, request: Record<string, unknown> = {}) {
  const reply = (table: Record<string, unknown>) => (a: unknown) => {
    const value = table[(a as { service: string }).service];
    if (value instanceof Error) throw value.message;
    return value;
  };
  bridge = installFakeBridge({ check_perm: reply(check), request_perm: reply(request) });
}

beforeEach(() => {
  log = captureConsole();
  permsStore.micPermsEnabled = false;
  permsStore.audioPermsEnabled = false;
  vi.mocked(toast.error).mockClear();
});

afterEach(() => {
  bridge?.uninstall();
  vi.restoreAllMocks();
});

describe('checking the capture rights', () => {
  const fail = new Error('Command check_perm not found');
  it.each([
    ['both authorized', 'Authorized', 'Authorized', [true, true]],
    ['only the microphone', 'Authorized', 'Denied', [true, false]],
    ['letter case matters', 'authorized', 'Authorized', [false, true]],
    ['a trailing blank matters', 'Authorized ', true, [false, false]],
    ['a failed microphone check still checks the audio', fail, 'Authorized', [false, true]],
    ['both checks failing', fail, fail, [false, false]],
  ])('%s', async (_name, mic, audio, flags) => {
    answering({ kTCCServiceMicrophone: mic, kTCCServiceAudioCapture: audio });
    await checkPerms();
    expect([permsStore.micPermsEnabled, permsStore.audioPermsEnabled]).toEqual(flags);
    expect(bridge.calls.map((c) => (c.args as { service: string }).service)).toEqual(['kTCCServiceMicrophone', 'kTCCServiceAudioCapture']);
    expect(log.has('error', 'Permission check failed:')).toBe(mic === fail || audio === fail);
  });

  it('leaves a flag as it was when its check fails', async () => {
    permsStore.micPermsEnabled = true;
    answering({ kTCCServiceMicrophone: new Error('busy'), kTCCServiceAudioCapture: 'Authorized' });
    await checkPerms();
    expect([permsStore.micPermsEnabled, permsStore.audioPermsEnabled]).toEqual([true, true]);
  });
});

describe('requesting a capture right', () => {
  it.each([
    ['microphone', requestMicPerm, 'kTCCServiceMicrophone', MIC_DENIED_TOAST],
    ['system audio', requestAudioCapturePerm, 'kTCCServiceAudioCapture', AUDIO_DENIED_TOAST],
  ])('%s: granted on any answer, denied with its toast on a refusal, flags untouched', async (_n, request, service, text) => {
    answering({}, { [service]: undefined });
    expect(await request()).toBe('granted');
    bridge.uninstall();
    answering({}, { [service]: new Error('refused') });
    expect(await request()).toBe('denied');
    expect(toast.error).toHaveBeenCalledWith(text, { duration: 5000, class: 'my-toast' });
    expect(log.has('error', 'Permission denied:')).toBe(true);
    expect([permsStore.micPermsEnabled, permsStore.audioPermsEnabled]).toEqual([false, false]);
  });
});
