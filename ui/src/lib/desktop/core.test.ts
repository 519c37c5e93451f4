// The real core script (core.js) run in a fresh jsdom page per case, with fetch and
// WebSocket replaced by fakes that record what the page sends.
import { JSDOM, VirtualConsole } from 'jsdom';
import { describe, expect, it } from 'vitest';
import coreSource from './core.js?raw';

interface Sent {
  url: string;
  method: string;
  body: unknown;
  headers: Record<string, string>;
}

type Answer = { status: number; type: string; body: string };

function load(init: Record<string, unknown>, url: string, answer: (s: Sent) => Answer = () => json(null)) {
  const dom = new JSDOM('<!doctype html><body></body>', {
    url,
    runScripts: 'outside-only',
    virtualConsole: new VirtualConsole(),
  });
  const win = dom.window as unknown as Record<string, any>;
  const sent: Sent[] = [];
  const sockets: FakeSocket[] = [];
  win.fetch = async (target: string, opts: { method: string; body: unknown; headers: Record<string, string> }) => {
    const s = { url: target, method: opts.method, body: opts.body, headers: opts.headers };
    sent.push(s);
    const a = answer(s);
    return {
      ok: a.status >= 200 && a.status < 300,
      status: a.status,
      headers: { get: (n: string) => (n.toLowerCase() === 'content-type' ? a.type : null) },
      json: async () => JSON.parse(a.body),
      text: async () => a.body,
      arrayBuffer: async () => new TextEncoder().encode(a.body).buffer,
    };
  };
  class FakeSocket {
    onopen: (() => void) | null = null;
    onmessage: ((m: { data: string }) => void) | null = null;
    onerror: (() => void) | null = null;
    constructor(public url: string) {
      sockets.push(this);
    }
  }
  win.WebSocket = FakeSocket;
  win.__DESKTOP_INIT__ = init;
  dom.window.eval(coreSource);
  return { dom, win, api: win.__DESKTOP__, sent, sockets };
}

const json = (v: unknown): Answer => ({ status: 200, type: 'application/json', body: JSON.stringify(v) });

describe('invoke', () => {
  it.each([
    { name: 'JSON answer', answer: json({ a: 1 }), expected: { resolves: { a: 1 } } },
    { name: 'error text', answer: { status: 400, type: 'text/plain', body: 'Command x not found' }, expected: { rejects: 'Command x not found' } },
    { name: 'raw bytes', answer: { status: 200, type: 'application/octet-stream', body: 'hé' }, expected: { bytes: [104, 195, 169] } },
  ])('answers: $name', async ({ answer, expected }) => {
    const { api, sent } = load({ transport: 'scheme', label: 'main' }, 'app://localhost/', () => answer);
    const call = api.core.invoke('plugin:fs|read text', { path: 'a/b' });
    if ('rejects' in expected) {
      await expect(call).rejects.toBe(expected.rejects);
    } else if ('bytes' in expected) {
      expect(Array.from(new Uint8Array(await call))).toEqual(expected.bytes);
    } else {
      await expect(call).resolves.toEqual(expected.resolves);
    }
    expect(sent).toHaveLength(1);
    expect(sent[0].url).toBe('ipc://localhost/plugin%3Afs%7Cread%20text');
    expect(sent[0].method).toBe('POST');
    expect(JSON.parse(sent[0].body as string)).toEqual({ path: 'a/b' });
    expect(sent[0].headers['Content-Type']).toBe('application/json');
  });

  it('sends bytes as the raw body with the caller headers', async () => {
    const { api, sent } = load({ transport: 'scheme' }, 'app://localhost/');
    const bytes = new Uint8Array([0, 255, 7]);
    await api.core.invoke('plugin:fs|write_text_file', bytes, { headers: { path: '%2Ftmp%2Fa', options: '{}' } });
    expect(sent[0].body).toBe(bytes);
    expect(sent[0].headers).toMatchObject({ 'Content-Type': 'application/octet-stream', path: '%2Ftmp%2Fa', options: '{}' });
  });

  it('rejects with a plain text when the request itself fails', async () => {
    const { api, win } = load({ transport: 'scheme' }, 'app://localhost/');
    win.fetch = async () => {
      throw new win.Error('connection refused');
    };
    await expect(api.core.invoke('x')).rejects.toBe('connection refused');
  });

  it('over HTTP waits for the event stream, names its page and posts to /ipc/', async () => {
    const { api, sent, sockets } = load({ transport: 'http', page: 'p1' }, 'http://127.0.0.1:4100/private/x');
    expect(sockets[0].url).toBe('ws://127.0.0.1:4100/events?page=p1');
    const call = api.core.invoke('llm_chat', { message: 'hi' });
    await Promise.resolve();
    expect(sent).toHaveLength(0); // not before the stream is open
    sockets[0].onopen!();
    await call;
    expect(sent[0].url).toBe('http://127.0.0.1:4100/ipc/llm_chat');
    expect(sent[0].headers['X-Desktop-Page']).toBe('p1');
    expect(api.core.convertFileSrc('/home/u/a b.wav')).toBe('http://127.0.0.1:4100/asset/%2Fhome%2Fu%2Fa%20b.wav');
  });
});

describe('events and channels', () => {
  it('delivers events to the listeners of that name and target until they unlisten', async () => {
    const { api, sockets } = load({ transport: 'http', page: 'p' }, 'http://127.0.0.1:1/');
    sockets[0].onopen!();
    const got: string[] = [];
    const unlisten = await api.event.listen('llm-chunk', (e: any) => got.push(`any:${e.payload.text}:${e.event}`));
    await api.event.listen('llm-chunk', (e: any) => got.push(`main:${e.payload.text}`), { target: 'main' });
    await api.event.listen('other', () => got.push('other'));
    const push = (m: unknown) => sockets[0].onmessage!({ data: JSON.stringify(m) });
    push({ kind: 'event', event: 'llm-chunk', target: null, payload: { text: 'a' } });
    push({ kind: 'event', event: 'llm-chunk', target: 'notification', payload: { text: 'b' } });
    unlisten();
    push({ kind: 'event', event: 'llm-chunk', target: 'main', payload: { text: 'c' } });
    expect(got).toEqual(['any:a:llm-chunk', 'main:a', 'any:b:llm-chunk', 'main:c']);
  });

  it('passes a channel as its reference and hands its messages over in order', async () => {
    const { api, sent } = load({ transport: 'scheme' }, 'app://localhost/');
    const got: unknown[] = [];
    const ch = new api.core.Channel((m: unknown) => got.push(m));
    await api.core.invoke('plugin:upload|download', { onProgress: ch });
    const ref = JSON.parse(sent[0].body as string).onProgress;
    expect(ref).toBe(`__CHANNEL__:${ch.id}`);
    const page = sent[0].headers['X-Desktop-Page'];
    for (const n of [1, 2, 3]) api.__dispatch({ kind: 'channel', id: ch.id, page, message: { n } });
    ch.close();
    api.__dispatch({ kind: 'channel', id: ch.id, page, message: { n: 4 } });
    expect(got).toEqual([{ n: 1 }, { n: 2 }, { n: 3 }]);
  });

  it('gives each page load its own id and takes no message for a channel of another load', async () => {
    const first = load({ transport: 'scheme' }, 'app://localhost/');
    const reloaded = load({ transport: 'scheme' }, 'app://localhost/');
    const got: unknown[] = [];
    const ch = new reloaded.api.core.Channel((m: unknown) => got.push(m));
    await first.api.core.invoke('x');
    await reloaded.api.core.invoke('x');
    const [before, after] = [first.sent[0].headers['X-Desktop-Page'], reloaded.sent[0].headers['X-Desktop-Page']];
    expect(before).toMatch(/^[0-9a-z]{8,}$/);
    expect(after).not.toBe(before);
    // The earlier load's channel of the same number: its click must not reach this page.
    reloaded.api.__dispatch({ kind: 'channel', id: ch.id, page: before, message: 'stale' });
    reloaded.api.__dispatch({ kind: 'channel', id: ch.id, page: after, message: 'own' });
    expect(got).toEqual(['own']);
  });

  it('emits through the event service', async () => {
    const { api, sent } = load({ transport: 'scheme' }, 'app://localhost/');
    await api.event.emitTo('main', 'deep-link://new-url', ['harkwell://x']);
    expect(sent[0].url).toBe('ipc://localhost/plugin%3Aevent%7Cemit_to');
    expect(JSON.parse(sent[0].body as string)).toEqual({ target: 'main', event: 'deep-link://new-url', payload: ['harkwell://x'] });
  });

  it('carries the platform, the window label and the public settings', () => {
    const { api } = load({ transport: 'scheme', label: 'main', platform: 'linux', settings: { bucket: 'https://b' } }, 'app://localhost/');
    expect(api.platform).toBe('linux');
    expect(api.window.label).toBe('main');
    expect(api.settings).toEqual({ bucket: 'https://b' });
    expect(api.core.convertFileSrc('/a/b c')).toBe('asset://localhost/%2Fa%2Fb%20c');
  });
});

describe('link clicks', () => {
  const cases = [
    { name: 'new-window http link', href: 'http://example.com/x', target: '_blank', init: {}, opened: 'http://example.com/x' },
    { name: 'ctrl-click https link', href: 'https://example.com/', target: '', init: { ctrlKey: true }, opened: 'https://example.com/' },
    { name: 'shift-click mail link', href: 'mailto:a@b.c', target: '', init: { shiftKey: true }, opened: 'mailto:a@b.c' },
    { name: 'new-window phone link', href: 'tel:+123', target: '_blank', init: {}, opened: 'tel:+123' },
    { name: 'plain click', href: 'https://example.com/', target: '', init: {}, opened: null },
    { name: 'meta held', href: 'https://example.com/', target: '_blank', init: { metaKey: true }, opened: null },
    { name: 'alt held', href: 'https://example.com/', target: '_blank', init: { altKey: true }, opened: null },
    { name: 'middle button', href: 'https://example.com/', target: '_blank', init: { button: 1 }, opened: null },
    { name: 'file link', href: 'file:///etc/passwd', target: '_blank', init: {}, opened: null },
    { name: 'in-app route', href: '/private/dashboard', target: '_blank', init: {}, opened: null },
  ];

  it.each(cases)('$name', async ({ href, target, init, opened }) => {
    const { dom, sent } = load({ transport: 'scheme' }, 'app://localhost/');
    const doc = dom.window.document;
    const a = doc.createElement('a');
    a.href = href;
    if (target) a.target = target;
    const inner = doc.createElement('span');
    a.appendChild(inner);
    doc.body.appendChild(a);
    const event = new dom.window.MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init });
    inner.dispatchEvent(event);
    await Promise.resolve();
    if (opened) {
      expect(event.defaultPrevented).toBe(true);
      expect(sent.map((s) => [s.url, JSON.parse(s.body as string)])).toEqual([['ipc://localhost/plugin%3Aopener%7Copen_url', { url: opened }]]);
    } else {
      expect(event.defaultPrevented).toBe(false);
      expect(sent).toHaveLength(0);
    }
  });

  it('leaves clicks alone that the page has handled', async () => {
    const { dom, sent } = load({ transport: 'scheme' }, 'app://localhost/');
    const doc = dom.window.document;
    const a = doc.createElement('a');
    a.href = 'https://example.com/';
    a.target = '_blank';
    a.addEventListener('click', (e: Event) => e.preventDefault());
    doc.body.appendChild(a);
    a.dispatchEvent(new dom.window.MouseEvent('click', { bubbles: true, cancelable: true }));
    await Promise.resolve();
    expect(sent).toHaveLength(0);
  });
});
