// Finds secrets in printed text in any form an echo gives them: the text is decoded every way
// (JSON escapes, URL-encoding once and twice, base64 runs at each offset), compared without case
// or white space, and any 8 characters in a row of a secret count as a leak.

const WINDOW = 8;

function flat(text: string): string {
  return text.toLowerCase().replace(/\s+|\\[nrt]/g, '');
}

function jsonUnescape(text: string): string {
  return text.replace(/\\(["\\/bfnrt])/g, (_m, c: string) => ({ b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' })[c] ?? c);
}

function urlDecode(text: string): string {
  const bytes = text.replace(/\+/g, ' ').replace(/%([0-9a-f]{2})/gi, (_m, hex: string) => String.fromCharCode(parseInt(hex, 16)));
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(bytes, (c) => c.charCodeAt(0)));
  } catch {
    return bytes;
  }
}

function base64Decodings(text: string): string[] {
  const out: string[] = [];
  for (const [run] of text.matchAll(/[A-Za-z0-9+/_-]{8,}/g)) {
    const standard = run.replace(/-/g, '+').replace(/_/g, '/');
    for (let skip = 0; skip < 4; skip++) {
      const part = standard.slice(skip);
      const whole = part.slice(0, part.length - (part.length % 4));
      try {
        out.push(atob(whole));
      } catch {
        // not base64 from here
      }
    }
  }
  return out;
}

/** Every reading of the text a reader (or a decoder) could make. */
function readings(text: string): string[] {
  const found = new Set<string>();
  const queue = [text];
  for (let round = 0; round < 3; round++) {
    for (const t of [...queue]) {
      for (const next of [jsonUnescape(t), urlDecode(t), jsonUnescape(jsonUnescape(t))]) {
        if (!found.has(next)) queue.push(next);
        found.add(next);
      }
    }
  }
  found.add(text);
  for (const t of [...found]) for (const d of base64Decodings(t)) found.add(d);
  return [...found].map(flat);
}

/** The secrets (each named with the reading it was found in) that the text gives away. */
export function findLeaks(text: string, secrets: readonly string[]): string[] {
  const views = readings(text);
  const leaks: string[] = [];
  for (const secret of secrets) {
    const s = flat(secret);
    const windows = s.length <= WINDOW ? [s] : Array.from({ length: s.length - WINDOW + 1 }, (_v, i) => s.slice(i, i + WINDOW));
    const view = views.find((v) => windows.some((w) => v.includes(w)));
    if (view !== undefined) leaks.push(`${secret} in …${view.slice(0, 200)}`);
  }
  return leaks;
}
