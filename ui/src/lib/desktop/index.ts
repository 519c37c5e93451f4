// The page API of the native side. Every call goes through the global object that the host
// injects before the page runs (window.__DESKTOP__, from core.js): in the application the
// transport is the ipc:// scheme, in the devhost HTTP with its token cookie. Tests install a
// fake with installFakeBridge (fake.ts).
import type { DesktopApi, DesktopEvent, InvokeArgs, InvokeOptions, UnlistenFn } from './types';

export type { DesktopEvent, InvokeArgs, InvokeOptions, UnlistenFn } from './types';

function api(): DesktopApi {
  const a = typeof window === 'undefined' ? undefined : window.__DESKTOP__;
  if (!a) throw new Error('the desktop bridge is not available on this page');
  return a;
}

/** Calls a command; resolves with its JSON answer (or bytes), rejects with the error text. */
export function invoke<T = unknown>(cmd: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T> {
  return api().core.invoke(cmd, args, options) as Promise<T>;
}

export function listen<T = unknown>(
  event: string,
  handler: (e: DesktopEvent<T>) => void,
  options?: { target?: string },
): Promise<UnlistenFn> {
  return api().event.listen(event, handler as (e: DesktopEvent<unknown>) => void, options);
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await api().event.emit(event, payload);
}

export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await api().event.emitTo(target, event, payload);
}

/** A callback id that native code sends messages to; pass it inside a command's arguments. */
export class Channel<T = unknown> {
  #inner;
  onmessage: (message: T) => void;

  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {});
    this.#inner = new (api().core.Channel)((m) => this.onmessage(m as T));
  }

  get id(): number {
    return this.#inner.id;
  }

  close(): void {
    this.#inner.close();
  }

  toJSON(): string {
    return this.#inner.toJSON();
  }
}

/** The URL under which a page may load a local file (checked against the asset scope). */
export function convertFileSrc(path: string): string {
  return api().core.convertFileSrc(path);
}

/** The operating system as the native side reports it ("linux"). */
export function platform(): string {
  return api().platform;
}

/** Public settings handed over by the native side. */
export function settings(): Readonly<Record<string, unknown>> {
  return api().settings;
}

export function currentWindowLabel(): string {
  return api().window.label;
}
