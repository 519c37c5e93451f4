// The outside services the page reaches with its own fetch, answered in the test: routes by
// method and path, every request recorded.
import { vi } from 'vitest';

export interface SeenRequest {
  method: string;
  url: URL;
  headers: Headers;
  body: string;
}

export type Route = (req: SeenRequest) => Response | Promise<Response>;

export interface FakeWeb {
  requests: SeenRequest[];
  routes: Map<string, Route>;
  /** Requests to one "METHOD /path". */
  to(key: string): SeenRequest[];
}

export function json(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

export function installFakeWeb(routes: Record<string, Route> = {}): FakeWeb {
  const web: FakeWeb = {
    requests: [],
    routes: new Map(Object.entries(routes)),
    to: (key) => web.requests.filter((r) => `${r.method} ${r.url.pathname}` === key),
  };
  vi.stubGlobal('fetch', async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = new Request(input, init);
    const seen: SeenRequest = {
      method: request.method,
      url: new URL(request.url),
      headers: request.headers,
      body: await request.text(),
    };
    web.requests.push(seen);
    const route = web.routes.get(`${seen.method} ${seen.url.pathname}`);
    if (!route) throw new TypeError(`fetch failed: nothing serves ${seen.method} ${seen.url.pathname}`);
    return route(seen);
  });
  return web;
}

/** A promise with its resolver, for answers the test releases later. */
export function deferred<T>(): { promise: Promise<T>; resolve: (v: T) => void } {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}
