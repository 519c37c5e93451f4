// A small WebDriver client over plain HTTP (node's fetch), enough to drive the real window
// through WebKitWebDriver: sessions, scripts, element lookup, clicks and typing.
export class WebDriverError extends Error {
  constructor(
    readonly error: string,
    message: string,
  ) {
    super(`${error}: ${message}`);
  }
}

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export interface Element {
  [ELEMENT]: string;
}

export class WebDriver {
  private constructor(
    readonly base: string,
    readonly sessionId: string,
  ) {}

  static async request<T>(method: string, url: string, body?: unknown, timeoutMs = 90_000): Promise<T> {
    // A page that stopped answering fails the call instead of hanging the test.
    const response = await fetch(url, {
      signal: AbortSignal.timeout(timeoutMs),
      method,
      headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = (await response.json()) as { value: T & { error?: string; message?: string } };
    if (!response.ok || (answer.value && typeof answer.value === 'object' && 'error' in answer.value && answer.value.error)) {
      throw new WebDriverError(String(answer.value?.error), String(answer.value?.message ?? ''));
    }
    return answer.value;
  }

  /** Starts `binary` with `args` through the driver at `base` and takes its window. */
  static async launch(base: string, binary: string, args: string[] = []): Promise<WebDriver> {
    const value = await WebDriver.request<{ sessionId: string }>('POST', `${base}/session`, {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    return new WebDriver(base, value.sessionId);
  }

  /** A session on a browser already running, through its automation server at `address` (host:port). */
  static async attach(base: string, address: string): Promise<WebDriver> {
    const value = await WebDriver.request<{ sessionId: string }>('POST', `${base}/session`, {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { targetAddress: address } } },
    });
    return new WebDriver(base, value.sessionId);
  }

  private call<T>(method: string, path: string, body?: unknown, timeoutMs?: number): Promise<T> {
    return WebDriver.request<T>(method, `${this.base}/session/${this.sessionId}${path}`, body, timeoutMs);
  }

  /** Runs `script` as a function body in the page; `return` gives the answer. */
  execute<T>(script: string, ...args: unknown[]): Promise<T> {
    return this.call<T>('POST', '/execute/sync', { script, args });
  }

  /** Like execute, but the page answers by calling the last argument (a promise's result). */
  executeAsync<T>(script: string, ...args: unknown[]): Promise<T> {
    return this.call<T>('POST', '/execute/async', { script, args });
  }

  /** The awaited value of an async function body, or its failure as an error. */
  async evaluate<T>(body: string, ...args: unknown[]): Promise<T> {
    const answer = await this.executeAsync<{ ok: boolean; value: T; error: string }>(
      `const done = arguments[arguments.length - 1];
       (async (...args) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
         .then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: String(e && e.stack || e) }));`,
      ...args,
    );
    if (!answer.ok) throw new Error(answer.error);
    return answer.value;
  }

  url(): Promise<string> {
    return this.call<string>('GET', '/url');
  }

  async find(css: string): Promise<Element | null> {
    const found = await this.call<Element[]>('POST', '/elements', { using: 'css selector', value: css });
    return found[0] ?? null;
  }

  async findAll(css: string): Promise<Element[]> {
    return this.call<Element[]>('POST', '/elements', { using: 'css selector', value: css });
  }

  /** The first element matching `xpath`. */
  async findXPath(xpath: string): Promise<Element | null> {
    const found = await this.call<Element[]>('POST', '/elements', { using: 'xpath', value: xpath });
    return found[0] ?? null;
  }

  click(element: Element): Promise<void> {
    return this.call('POST', `/element/${element[ELEMENT]}/click`, {});
  }

  /** A mouse click `x` and `y` pixels off the element's centre. */
  clickAt(element: Element, x: number, y = 0): Promise<void> {
    const origin = { [ELEMENT]: element[ELEMENT] };
    const pointer = [
      { type: 'pointerMove', origin, x: Math.round(x), y: Math.round(y) },
      { type: 'pointerDown', button: 0 },
      { type: 'pointerUp', button: 0 },
    ];
    return this.call('POST', '/actions', { actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: pointer }] });
  }

  type(element: Element, text: string): Promise<void> {
    return this.call('POST', `/element/${element[ELEMENT]}/value`, { text });
  }

  clear(element: Element): Promise<void> {
    return this.call('POST', `/element/${element[ELEMENT]}/clear`, {});
  }

  text(element: Element): Promise<string> {
    return this.call('GET', `/element/${element[ELEMENT]}/text`);
  }

  /** The page's text as a person reads it. */
  pageText(): Promise<string> {
    return this.execute<string>('return document.body.innerText');
  }

  /** Waits until `text` is on the page. */
  async seeText(text: string, timeoutMs = 20_000): Promise<void> {
    await waitFor(`"${text}" on the page`, async () => (await this.pageText()).includes(text), timeoutMs);
  }


  async close(): Promise<void> {
    await this.call('DELETE', '').catch(() => {});
  }
}

/** Polls `probe` until it answers something truthy (returned), or fails with `what`. */
export async function waitFor<T>(what: string, probe: () => Promise<T> | T, timeoutMs = 20_000, intervalMs = 200): Promise<NonNullable<T>> {
  const end = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value as NonNullable<T>;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ` (last error: ${String(last)})` : ''}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}
