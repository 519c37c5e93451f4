// The page side of the bridge, run in every page before the page's own scripts. The
// native host sets window.__DESKTOP_INIT__ first: { transport: "scheme" | "http", label,
// platform, settings }. Defines window.__DESKTOP__.
(function () {
  'use strict';
  if (window.__DESKTOP__) return;
  const init = window.__DESKTOP_INIT__ || {};
  const transport = init.transport === 'http' ? 'http' : 'scheme';
  const label = init.label || 'main';
  // This page load's id, sent with every call: native code addresses the channels made here
  // by it, so a message for a channel of an earlier load never reaches this one.
  const page = init.page || Math.random().toString(36).slice(2) + Date.now().toString(36);

  let nextId = 1;
  const callbacks = new Map(); // channel id -> function(message)
  const listeners = new Map(); // event name -> Map(listener id -> { handler, target })

  // The event stream of the http transport; calls wait until it is open so that events
  // caused by a call are never missed.
  let streamReady = Promise.resolve();
  if (transport === 'http') {
    streamReady = new Promise((resolve) => {
      const url = location.origin.replace(/^http/, 'ws') + '/events?page=' + encodeURIComponent(page);
      const socket = new WebSocket(url);
      socket.onopen = () => resolve();
      socket.onerror = () => resolve();
      socket.onmessage = (m) => {
        try {
          dispatch(JSON.parse(m.data));
        } catch (e) {
          console.error('desktop: bad message', e);
        }
      };
    });
  }

  function errorText(e) {
    return e instanceof Error ? e.message : String(e);
  }

  async function invoke(cmd, args, options) {
    const headers = Object.assign({}, (options && options.headers) || {}, { 'X-Desktop-Page': page });
    let body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      body = args;
      headers['Content-Type'] = 'application/octet-stream';
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers['Content-Type'] = 'application/json';
    }
    let url;
    if (transport === 'http') {
      await streamReady;
      url = location.origin + '/ipc/' + encodeURIComponent(cmd);
    } else {
      url = 'ipc://localhost/' + encodeURIComponent(cmd);
    }
    let response;
    try {
      response = await fetch(url, { method: 'POST', body, headers });
    } catch (e) {
      throw errorText(e);
    }
    if (!response.ok) throw await response.text();
    const type = response.headers.get('Content-Type') || '';
    if (type.startsWith('application/json')) return response.json();
    return response.arrayBuffer();
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = onmessage || (() => {});
      callbacks.set(this.id, (message) => this.onmessage(message));
    }
    close() {
      callbacks.delete(this.id);
    }
    toJSON() {
      return '__CHANNEL__:' + this.id;
    }
  }

  // Called by the native side: { kind: "event", event, target, payload } or
  // { kind: "channel", id, page, message }.
  function dispatch(msg) {
    if (msg.kind === 'channel') {
      if (msg.page !== undefined && msg.page !== page) return;
      const cb = callbacks.get(msg.id);
      if (cb) cb(msg.message);
      return;
    }
    const byId = listeners.get(msg.event);
    if (!byId) return;
    for (const [id, l] of Array.from(byId)) {
      if (l.target && msg.target && l.target !== msg.target) continue;
      try {
        l.handler({ event: msg.event, id, payload: msg.payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  function unlisten(event, id) {
    const byId = listeners.get(event);
    if (byId) byId.delete(id);
  }

  async function listen(event, handler, options) {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, { handler, target: options && options.target });
    await streamReady;
    return () => unlisten(event, id);
  }

  function emit(event, payload) {
    return invoke('plugin:event|emit', { event, payload });
  }

  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target, event, payload });
  }

  function convertFileSrc(path) {
    const encoded = encodeURIComponent(path);
    return transport === 'http' ? location.origin + '/asset/' + encoded : 'asset://localhost/' + encoded;
  }

  // Links meant for a new window, or clicked with Ctrl/Shift, open in the system's handler.
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(a.href, location.href);
    } catch {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: url.href }).catch((err) => console.error(err));
  });

  window.__DESKTOP__ = {
    core: { invoke, Channel, convertFileSrc, transport },
    event: { listen, unlisten, emit, emitTo },
    window: { label },
    platform: init.platform || 'linux',
    settings: Object.freeze(Object.assign({}, init.settings || {})),
    __dispatch: dispatch,
  };
})();
