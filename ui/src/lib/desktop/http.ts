// Page wrapper of the HTTP service ("plugin:http|..."): a fetch whose request is made by the
// native side, limited by its scope. The answer is a standard Response.
import { invoke } from './index';

interface SentHead {
  status: number;
  statusText: string;
  headers: [string, string][];
  url: string;
  rid: number;
}

export interface HttpInit {
  method?: string;
  headers?: Record<string, string>;
  body?: string | Uint8Array;
}

const NULL_BODY_STATUS = new Set([101, 103, 204, 205, 304]);

export async function fetch(url: string, init: HttpInit = {}): Promise<Response> {
  const method = (init.method ?? 'GET').toUpperCase();
  const data = init.body === undefined ? null : Array.from(typeof init.body === 'string' ? new TextEncoder().encode(init.body) : init.body);
  const rid = await invoke<number>('plugin:http|fetch', {
    clientConfig: { method, url, headers: Object.entries(init.headers ?? {}), data },
  });
  const head = await invoke<SentHead>('plugin:http|fetch_send', { rid });
  // The body reader also releases the request on the native side, so it always runs.
  const bytes = await invoke<ArrayBuffer | Uint8Array>('plugin:http|fetch_read_body', { rid: head.rid });
  const body = method === 'HEAD' || NULL_BODY_STATUS.has(head.status) ? null : new Uint8Array(bytes as ArrayBuffer);
  const response = new Response(body, {
    status: head.status,
    statusText: head.statusText,
    headers: head.headers,
  });
  Object.defineProperty(response, 'url', { value: head.url });
  return response;
}
