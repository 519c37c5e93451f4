// Answers of the token endpoint, the authentication service and the calendar made fit for the
// console. A value is shown only where its field is known and the value has that field's shape;
// free texts (error_description, error messages) keep their short words, with every long run and
// every known secret, in any form an echo may give it, hidden.

const HIDDEN = '[hidden]';
// A token is longer than this; an ordinary word rarely is.
const LONG_RUN = 12;
// A piece of a known secret this long counts as the secret (a truncated or split echo).
const PIECE = 8;
// Shorter known values are too common to hunt for.
const MIN_SECRET = 4;

// Field names shown as keys. Any other key (a token used as a key) is hidden.
const KNOWN_KEYS = new Set([
  'access_token', 'refresh_token', 'id_token', 'token_type', 'expires_in', 'refresh_token_expires_in', 'scope',
  'error', 'error_description', 'error_uri', 'error_code', 'code', 'msg', 'message', 'status', 'details', 'errors',
  'reason', 'domain', 'metadata', '@type', 'accessToken', 'refreshToken', 'idToken', 'expiresIn', 'tokenType',
  'new_refresh_token', 'token', 'jwt', 'session', 'user', 'result', 'provider_token', 'provider_refresh_token',
  'client_id', 'client_secret', 'grant_type',
]);

// Shapes of the fields whose texts are shown.
const SCOPE_ITEM = /^(?:[a-z]+(?:[._-][a-z]+)*|https:\/\/[a-z]+(?:\.[a-z]+)+(?:\/[a-z]+(?:[._-][a-z]+)*)*)$/;
const SHAPES = new Map<string, (v: unknown) => boolean>([
  ['error', (v) => typeof v === 'string' && /^[a-z]+(?:_[a-z]+)*$/.test(v) && v.length <= 32],
  ['token_type', (v) => typeof v === 'string' && /^[A-Za-z]+(?:[_-][A-Za-z]+)?$/.test(v) && v.length <= 16],
  ['expires_in', (v) => typeof v === 'number' && Number.isFinite(v)],
  ['scope', (v) => typeof v === 'string' && v.length <= 1024 && v.split(' ').every((item) => SCOPE_ITEM.test(item))],
]);
const DESCRIPTION_FIELDS = new Set(['error_description']);

function base64(text: string): string {
  let binary = '';
  for (const byte of new TextEncoder().encode(text)) binary += String.fromCharCode(byte);
  return btoa(binary);
}

/**
 * What an echo of the secret may look like: as it is, URL-encoded once or twice (both ways),
 * JSON-escaped (also with "\/"), and base64 at each of the three byte alignments it can have
 * inside a longer text (as after "id:" in a Basic authorization), with the characters that
 * depend on its neighbours cut off.
 */
export function secretForms(secret: string, prefixes: readonly string[] = []): string[] {
  const forms = new Set<string>();
  const add = (form: string) => {
    if (form.length >= MIN_SECRET) forms.add(form);
  };
  for (const url of [secret, encodeURIComponent(secret), new URLSearchParams({ s: secret }).toString().slice(2)]) {
    add(url);
    add(encodeURIComponent(url));
    add(new URLSearchParams({ s: url }).toString().slice(2));
  }
  const json = JSON.stringify(secret).slice(1, -1);
  add(json);
  add(json.replace(/\//g, '\\/'));
  add(JSON.stringify(json).slice(1, -1));
  for (let shift = 0; shift < 3; shift++) {
    const coded = base64('\0'.repeat(shift) + secret).replace(/=+$/, '');
    const core = coded.slice(shift === 0 ? 0 : 4, -4);
    add(core);
    add(core.replace(/\+/g, '-').replace(/\//g, '_'));
  }
  for (const prefix of prefixes) add(base64(`${prefix}${secret}`));
  return [...forms];
}

/** The known secrets as pieces to hunt for: lower-cased, without white space. */
class SecretPieces {
  private readonly pieces = new Set<string>();
  private readonly whole: string[] = [];

  constructor(known: readonly string[], prefixes: readonly string[]) {
    for (const secret of known) {
      if (typeof secret !== 'string' || secret.length < MIN_SECRET) continue;
      for (const form of secretForms(secret, prefixes)) {
        const flat = form.toLowerCase().replace(/\s+/g, '');
        if (flat.length < PIECE) {
          if (flat.length >= MIN_SECRET) this.whole.push(flat);
          continue;
        }
        for (let i = 0; i + PIECE <= flat.length; i++) this.pieces.add(flat.slice(i, i + PIECE));
      }
    }
  }

  /** Where in `text` a secret or a piece of one lies, as [start, end) ranges of `text`. */
  find(text: string): [number, number][] {
    // Compared without white space or escaped line breaks: a secret split across lines is found.
    const kept: number[] = [];
    let flat = '';
    const gaps = /\s|\\[nrt]|%(?:25)?0[adAD]/y;
    for (let i = 0; i < text.length; ) {
      gaps.lastIndex = i;
      const gap = gaps.exec(text);
      if (gap) {
        i += gap[0].length;
        continue;
      }
      flat += text[i].toLowerCase();
      kept.push(i);
      i++;
    }
    const found: [number, number][] = [];
    const mark = (at: number, length: number) => found.push([kept[at], kept[at + length - 1] + 1]);
    for (let i = 0; i + PIECE <= flat.length; i++) {
      if (this.pieces.has(flat.slice(i, i + PIECE))) mark(i, PIECE);
    }
    for (const w of this.whole) {
      for (let at = flat.indexOf(w); at >= 0; at = flat.indexOf(w, at + 1)) mark(at, w.length);
    }
    return found;
  }

  contains(text: string): boolean {
    return this.find(text).length > 0;
  }
}

/**
 * A free text with every word that holds a known secret (or a piece of one) or runs to 12 or more
 * characters replaced by a placeholder; a secret split across words hides all of them.
 */
function scrubText(text: string, secrets: SecretPieces): string {
  const words = [...text.matchAll(/\S+/g)].map((m) => ({ start: m.index!, end: m.index! + m[0].length, hide: m[0].length >= LONG_RUN }));
  for (const [start, end] of secrets.find(text)) {
    for (const w of words) if (w.start < end && w.end > start) w.hide = true;
  }
  let out = '';
  let at = 0;
  for (const w of words) {
    out += text.slice(at, w.start) + (w.hide ? HIDDEN : text.slice(w.start, w.end));
    at = w.end;
  }
  return out + text.slice(at);
}

export interface RedactOptions {
  /** Texts a secret may be base64-encoded after (the client id of a Basic authorization: "id:"). */
  prefixes?: readonly string[];
}

/**
 * An answer fit for the console: known keys with values of their field's shape are shown,
 * error_description (at any depth, and parsed when it is JSON itself) as a scrubbed text, numbers,
 * booleans and null as they are; every other text and key is a placeholder, cycles are cut. The
 * `known` secrets (the request's) and every text the answer itself hides count as secrets
 * wherever a text is shown.
 */
export function redactTokens(value: unknown, known: readonly string[] = [], options: RedactOptions = {}): unknown {
  // The answer's own hidden texts (a new token, an id token) are secrets for the texts shown.
  const own: string[] = [];
  const collect = (v: unknown, field: string | undefined, seen: Set<object>) => {
    if (typeof v === 'string') {
      const shape = field === undefined ? undefined : SHAPES.get(field);
      if (!(field !== undefined && DESCRIPTION_FIELDS.has(field)) && !shape?.(v)) own.push(v);
      return;
    }
    if (!v || typeof v !== 'object' || seen.has(v)) return;
    seen.add(v);
    for (const [k, item] of Object.entries(v as Record<string, unknown>)) {
      if (!KNOWN_KEYS.has(k)) own.push(k);
      collect(item, Array.isArray(v) ? undefined : k, seen);
    }
  };
  collect(value, undefined, new Set());
  // Token-like texts only: a sentence of the answer would hide the ordinary words it shares.
  const all = [...known, ...own.filter((t) => t.length >= PIECE && !/\s/.test(t))];
  return redactWith(value, all, options);
}

function redactWith(value: unknown, known: readonly string[], options: RedactOptions): unknown {
  const secrets = new SecretPieces(known, options.prefixes ?? []);
  const seen = new WeakSet<object>();
  const walk = (v: unknown, field?: string): unknown => {
    if (typeof v === 'string') {
      if (field !== undefined && DESCRIPTION_FIELDS.has(field)) return describe(v);
      const shape = field === undefined ? undefined : SHAPES.get(field);
      return shape?.(v) && !secrets.contains(v) ? v : HIDDEN;
    }
    if (typeof v === 'number') return secrets.contains(String(v)) ? HIDDEN : v;
    if (typeof v === 'boolean' || v === null || v === undefined) return v;
    if (typeof v !== 'object') return HIDDEN;
    if (seen.has(v)) return '[cycle]';
    seen.add(v);
    if (Array.isArray(v)) return v.map((item) => walk(item));
    let unknown = 0;
    const entries = Object.entries(v as Record<string, unknown>).map(([k, item]) => {
      const key = KNOWN_KEYS.has(k) ? k : unknown++ === 0 ? HIDDEN : `[hidden ${unknown}]`;
      return [key, walk(item, KNOWN_KEYS.has(k) ? k : undefined)];
    });
    return Object.fromEntries(entries);
  };
  // A description that is itself JSON is shown as its value would be, its own tokens hidden too.
  const describe = (text: string): string => {
    if (/^\s*[[{]/.test(text)) {
      try {
        return JSON.stringify(redactTokens(JSON.parse(text), known, options));
      } catch {
        // not JSON after all: a plain description
      }
    }
    return scrubText(text, secrets);
  };
  return walk(value);
}

// Messages of our own, shown as they are.
const OWN_MESSAGES = new Set(['NO-CALENDAR-ACCESS']);

/**
 * An exception fit for the console. A JSON parse error quotes the answer, so only that it was not
 * JSON is said; any other message may come from an answer (the authentication service's errors
 * carry its text) and is scrubbed as an error description is; other thrown values are redacted.
 */
export function errorSummary(e: unknown, known: readonly string[] = [], options: RedactOptions = {}): unknown {
  if (e instanceof SyntaxError) return 'the answer is not JSON';
  const message = e instanceof Error ? e.message : typeof e === 'string' ? e : undefined;
  if (message === undefined) return redactTokens(e, known, options);
  if (OWN_MESSAGES.has(message)) return message;
  return (redactTokens({ error_description: message }, known, options) as { error_description: string }).error_description;
}
