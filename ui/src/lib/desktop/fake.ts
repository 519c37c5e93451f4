// A stand-in for the native side in unit tests: commands answered by handlers, events and
// channel messages pushed by the test.
import type { CoreChannel, DesktopApi, DesktopEvent, InvokeArgs, InvokeOptions } from './types';

export type FakeHandler = (args: InvokeArgs | undefined, options?: InvokeOptions) => unknown | Promise<unknown>;

export interface FakeBridge {
  api: DesktopApi;
  calls: { cmd: string; args: unknown }[];
  /** An event from the native side to this page. */
  emitNative(event: string, payload?: unknown): void;
  /** A message from the native side to a channel the page created. */
  sendToChannel(id: number, message: unknown): void;
  uninstall(): void;
}

export function installFakeBridge(handlers: Record<string, FakeHandler> = {}): FakeBridge {
  let nextId = 1;
  const channels = new Map<number, CoreChannel>();
  const listeners = new Map<string, Map<number, (e: DesktopEvent<unknown>) => void>>();
  const calls: { cmd: string; args: unknown }[] = [];

  class FakeChannel implements CoreChannel {
    id = nextId++;
    constructor(public onmessage: (message: unknown) => void = () => {}) {
      channels.set(this.id, this);
    }
    close() {
      channels.delete(this.id);
    }
    toJSON() {
      return '__CHANNEL__:' + this.id;
    }
  }

  function deliver(event: string, payload: unknown) {
    for (const [id, handler] of listeners.get(event) ?? []) handler({ event, id, payload });
  }

  const api: DesktopApi = {
    core: {
      async invoke(cmd, args, options) {
        // Arguments travel as JSON: channels become their reference text.
        const sent = args instanceof ArrayBuffer || ArrayBuffer.isView(args) ? args : JSON.parse(JSON.stringify(args ?? {}));
        calls.push({ cmd, args: sent });
        const handler = handlers[cmd];
        if (!handler) throw `Command ${cmd} not found`;
        return handler(sent, options);
      },
      Channel: FakeChannel,
      convertFileSrc: (path) => 'asset://localhost/' + encodeURIComponent(path),
      transport: 'scheme',
    },
    event: {
      async listen(event, handler) {
        const id = nextId++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event)!.set(id, handler);
        return () => listeners.get(event)?.delete(id);
      },
      unlisten(event, id) {
        listeners.get(event)?.delete(id);
      },
      async emit(event, payload) {
        deliver(event, payload);
      },
      async emitTo(_target, event, payload) {
        deliver(event, payload);
      },
    },
    window: { label: 'main' },
    platform: 'linux',
    settings: {},
  };

  const previous = window.__DESKTOP__;
  window.__DESKTOP__ = api;
  return {
    api,
    calls,
    emitNative: deliver,
    sendToChannel(id, message) {
      channels.get(id)?.onmessage(message);
    },
    uninstall() {
      window.__DESKTOP__ = previous;
    },
  };
}
