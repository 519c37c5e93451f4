// The global API object that the native host's core script (core.js) defines on every page.

export interface DesktopEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

export interface InvokeOptions {
  headers?: Record<string, string>;
}

export type InvokeArgs = Record<string, unknown> | ArrayBuffer | Uint8Array;

export interface CoreChannel {
  id: number;
  onmessage: (message: unknown) => void;
  close(): void;
  toJSON(): string;
}

export interface DesktopApi {
  core: {
    invoke(cmd: string, args?: InvokeArgs, options?: InvokeOptions): Promise<unknown>;
    Channel: new (onmessage?: (message: unknown) => void) => CoreChannel;
    convertFileSrc(path: string): string;
    transport: 'scheme' | 'http';
  };
  event: {
    listen(
      event: string,
      handler: (e: DesktopEvent<unknown>) => void,
      options?: { target?: string },
    ): Promise<UnlistenFn>;
    unlisten(event: string, id: number): void;
    emit(event: string, payload?: unknown): Promise<unknown>;
    emitTo(target: string, event: string, payload?: unknown): Promise<unknown>;
  };
  window: { label: string };
  platform: string;
  settings: Readonly<Record<string, unknown>>;
}

declare global {
  interface Window {
    __DESKTOP__?: DesktopApi;
  }
}
