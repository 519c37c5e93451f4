// The calendar provider's own tokens, kept in web storage, and the renewal of the access token
// with the refresh token once its stored expiry has passed (or the provider refused it). Answers
// and failures are logged only as redact.ts shapes them.
import { errorSummary, redactTokens } from './redact';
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

/** How long the renewal may take before start-up goes on without it. */
export const TOKEN_RENEWAL_TIMEOUT_MS = 15_000;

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
    console.error('Token refresh error:', errorSummary(e, requestSecrets(refreshToken), basicAuth()));
  } finally {
    clearTimeout(timer);
  }
}

/** A stored value for the scrubbing's list of secrets: a storage that throws holds none to hide. */
export function readForScrubbing(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** The secrets an answer of the provider may echo: the stored tokens and the client's own secret. */
export function storedSecrets(): string[] {
  const stored = [STORAGE_KEYS.REFRESH_KEY, STORAGE_KEYS.ACCESS_KEY].map((k) => readForScrubbing(k) ?? '');
  return [...stored, accountSettings().providerClientSecret];
}

function requestSecrets(refreshToken: string): string[] {
  return [refreshToken, ...storedSecrets()];
}

/** The client's secret may come back in a Basic authorization, after its id. */
export function basicAuth(): { prefixes: string[] } {
  return { prefixes: [`${accountSettings().providerClientId}:`] };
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
  const known = [...requestSecrets(refreshToken), fresh];
  console.log('data received', redactTokens(data, known, basicAuth()));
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
    console.error('Failed to refresh token:', redactTokens(data, known, basicAuth()));
  }
  return 'done';
}
