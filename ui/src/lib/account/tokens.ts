// The calendar provider's own tokens, kept in web storage, and the renewal of the access token
// with the refresh token once its stored expiry has passed (or the provider refused it). Answers
// are logged with every text left out but those known to hold no secret (see redactTokens).
import { accountSettings } from './settings';

export const STORAGE_KEYS = {
  ACCESS_KEY: 'ACCESS_KEY',
  REFRESH_KEY: 'REFRESH_KEY',
  TOKEN_EXPIRE: 'ACCESS_TOKEN_EXPIRE',
} as const;

export const OAUTH_SCOPES = { CALENDAR: 'calendar.readonly' } as const;

export function storeProviderTokens(tokens: { refreshToken: string; accessToken: string; expiresIn: number }): void {
  const expiry = Date.now() + tokens.expiresIn * 1000;
  localStorage.setItem(STORAGE_KEYS.REFRESH_KEY, tokens.refreshToken);
  localStorage.setItem(STORAGE_KEYS.ACCESS_KEY, tokens.accessToken);
  localStorage.setItem(STORAGE_KEYS.TOKEN_EXPIRE, String(expiry));
}

/** The stored expiry in ms since 1970, from its leading digits; NaN when it has none. */
export function readExpiry(text: string): number {
  const digits = /^\d+/.exec(text);
  return digits ? Number(digits[0]) : NaN;
}

// Fields of a token answer known to hold no secret: their texts are shown (any known secret
// still taken out). Every other text, at any depth, is a placeholder: an answer may carry a
// token under any name (accessToken, new_refresh_token, session.jwt, error.details ...).
const PLAIN_FIELDS = new Set(['token_type', 'expires_in', 'scope', 'error']);
// Shown with the known secrets taken out: the provider may echo the request in it.
const DESCRIPTION_FIELD = 'error_description';
const HIDDEN = '[hidden]';

/** The forms a secret takes when echoed: as it is, URL-encoded (both ways) and JSON-escaped. */
function secretForms(secret: string): string[] {
  const forms = [secret, encodeURIComponent(secret), new URLSearchParams({ s: secret }).toString().slice(2), JSON.stringify(secret).slice(1, -1)];
  return [...new Set(forms)].sort((a, b) => b.length - a.length);
}

/**
 * A token answer fit for the console: every text replaced by a placeholder at every depth
 * (cycles cut), except those of the fields known to hold no secret; in those, in
 * error_description and in keys, each of the `known` secrets (the request's) is taken out in
 * every form an echo gives it. Numbers, booleans and null are shown.
 */
export function redactTokens(value: unknown, known: readonly string[] = []): unknown {
  const forms = known.filter((k) => k.length >= 4).flatMap(secretForms);
  const scrub = (text: string) => forms.reduce((t, k) => t.split(k).join(HIDDEN), text);
  const seen = new WeakSet<object>();
  const walk = (v: unknown, field?: string): unknown => {
    if (typeof v === 'string') {
      if (field === DESCRIPTION_FIELD) return describe(v);
      return field !== undefined && PLAIN_FIELDS.has(field) ? scrub(v) : HIDDEN;
    }
    if (!v || typeof v !== 'object') return v;
    if (seen.has(v)) return '[cycle]';
    seen.add(v);
    if (Array.isArray(v)) return v.map((item) => walk(item));
    return Object.fromEntries(Object.entries(v as Record<string, unknown>).map(([k, item]) => [scrub(k), walk(item, k.toLowerCase())]));
  };
  // A description that is itself JSON is shown as its value would be.
  const describe = (text: string): string => {
    if (/^\s*[[{]/.test(text)) {
      try {
        return JSON.stringify(walk(JSON.parse(text)));
      } catch {
        // not JSON after all: a plain description
      }
    }
    return scrub(text);
  };
  return walk(value);
}

/** How long the renewal may take before start-up goes on without it. */
export const TOKEN_RENEWAL_TIMEOUT_MS = 15_000;

/** An exception fit for the console: a JSON parse error quotes the answer, so it is not shown. */
function errorSummary(e: unknown): unknown {
  if (e instanceof SyntaxError) return 'the answer is not JSON';
  if (e instanceof Error) return e.message;
  return redactTokens(e);
}

/**
 * Renews the access token once its stored expiry has passed, or at once with `force` (the
 * provider refused the token). Never takes longer than TOKEN_RENEWAL_TIMEOUT_MS: past it the
 * renewal counts as failed. The answer is logged without its tokens; the request never.
 */
export async function refreshAccessToken(options: { force?: boolean } = {}): Promise<void> {
  const expiryText = localStorage.getItem(STORAGE_KEYS.TOKEN_EXPIRE);
  const refreshToken = localStorage.getItem(STORAGE_KEYS.REFRESH_KEY);
  if (!expiryText || !refreshToken) {
    console.error('Missing expiry time or refresh token.');
    return;
  }
  // NaN is never passed: an unreadable expiry never comes due.
  if (!options.force && !(Date.now() > readExpiry(expiryText))) {
    console.log('Access token is still valid.');
    return;
  }
  const abort = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const deadline = new Promise<'timeout'>((resolve) => {
    timer = setTimeout(() => {
      abort.abort();
      resolve('timeout');
    }, TOKEN_RENEWAL_TIMEOUT_MS);
  });
  try {
    const outcome = await Promise.race([renew(refreshToken, abort.signal), deadline]);
    if (outcome === 'timeout') console.error('Token refresh error:', `no answer within ${TOKEN_RENEWAL_TIMEOUT_MS / 1000} s`);
  } catch (e) {
    console.error('Token refresh error:', errorSummary(e));
  } finally {
    clearTimeout(timer);
  }
}

async function renew(refreshToken: string, signal: AbortSignal): Promise<'done'> {
  const { providerTokenUrl, providerClientId, providerClientSecret } = accountSettings();
  const body = new URLSearchParams();
  body.set('client_id', providerClientId);
  if (providerClientSecret) body.set('client_secret', providerClientSecret);
  body.set('grant_type', 'refresh_token');
  body.set('refresh_token', refreshToken);
  const response = await fetch(providerTokenUrl, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: body.toString(),
    signal,
  });
  const data = await response.json();
  if (signal.aborted) return 'done';
  const fresh = data && typeof data === 'object' && typeof data.access_token === 'string' ? data.access_token : '';
  const known = [refreshToken, providerClientSecret, fresh];
  console.log('data received', redactTokens(data, known));
  if (localStorage.getItem(STORAGE_KEYS.REFRESH_KEY) !== refreshToken) {
    // Signed out, or signed in anew, while the answer was on its way: it is not ours to store.
    console.log('Token refresh answer dropped: the sign-in changed meanwhile.');
    return 'done';
  }
  if (data && typeof data.access_token === 'string' && data.access_token !== '' && Number(data.expires_in)) {
    const expiry = Date.now() + Number(data.expires_in) * 1000;
    localStorage.setItem(STORAGE_KEYS.ACCESS_KEY, data.access_token);
    localStorage.setItem(STORAGE_KEYS.TOKEN_EXPIRE, String(expiry));
    const scope = typeof data.scope === 'string' ? data.scope : '';
    if (!scope.includes(OAUTH_SCOPES.CALENDAR)) throw new Error('NO-CALENDAR-ACCESS');
    console.log('Access token refreshed!');
  } else {
    console.error('Failed to refresh token:', redactTokens(data, known));
  }
  return 'done';
}
