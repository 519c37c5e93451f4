import { describe, expect, it, vi } from 'vitest';
import { installFakeBridge } from '$lib/desktop/fake';
import { listen } from '$lib/desktop';
import { listenWhileAlive } from './listen';

describe('listenWhileAlive', () => {
  it.each([
    ['before the registration completes', true],
    ['after the registration completed', false],
  ])('an owner gone %s hears no event', async (_when, early) => {
    const bridge = installFakeBridge();
    const handler = vi.fn();
    const dispose = listenWhileAlive(() => listen('notification-click', handler));
    if (early) dispose();
    await Promise.resolve();
    await Promise.resolve();
    bridge.emitNative('notification-click', { eventId: 'a' });
    expect(handler).toHaveBeenCalledTimes(early ? 0 : 1);
    if (!early) dispose();
    bridge.emitNative('notification-click', { eventId: 'b' });
    expect(handler).toHaveBeenCalledTimes(early ? 0 : 1);
    bridge.uninstall();
  });

  it('two owners in turn leave exactly one handler', async () => {
    const bridge = installFakeBridge();
    const handler = vi.fn();
    const first = listenWhileAlive(() => listen('notification-click', handler));
    first();
    const second = listenWhileAlive(() => listen('notification-click', handler));
    await new Promise((r) => setTimeout(r, 0));
    bridge.emitNative('notification-click', { eventId: 'x' });
    expect(handler).toHaveBeenCalledTimes(1);
    second();
    bridge.uninstall();
  });
});
