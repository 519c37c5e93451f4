// The calendar provider's own tokens, kept in web storage, and the renewal of the access token
// with the refresh token once its stored expiry has passed. Only outcomes are logged, never a
// token or the client secret.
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

const TOKEN_FIELDS = new Set(['access_token', 'refresh_token', 'id_token']);

/** A token answer fit for the console: token values replaced. */
export function redactTokens(value: unknown): unknown {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return value;
  return Object.fromEntries(
    Object.entries(value as Record<string, unknown>).map(([k, v]) => [k, TOKEN_FIELDS.has(k) ? '[hidden]' : v]),
  );
}

export async function refreshAccessToken(): Promise<void> {
  const expiryText = localStorage.getItem(STORAGE_KEYS.TOKEN_EXPIRE);
  const refreshToken = localStorage.getItem(STORAGE_KEYS.REFRESH_KEY);
  if (!expiryText || !refreshToken) {
    console.error('Missing expiry time or refresh token.');
    return;
  }
  // NaN is never passed: an unreadable expiry never comes due.
  if (!(Date.now() > readExpiry(expiryText))) {
    console.log('Access token is still valid.');
    return;
  }
  try {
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
    });
    const data = await response.json();
    console.log('data received', redactTokens(data));
    if (localStorage.getItem(STORAGE_KEYS.REFRESH_KEY) !== refreshToken) {
      // Signed out, or signed in anew, while the answer was on its way: it is not ours to store.
      console.log('Token refresh answer dropped: the sign-in changed meanwhile.');
      return;
    }
    if (data && typeof data.access_token === 'string' && data.access_token !== '' && Number(data.expires_in)) {
      const expiry = Date.now() + Number(data.expires_in) * 1000;
      localStorage.setItem(STORAGE_KEYS.ACCESS_KEY, data.access_token);
      localStorage.setItem(STORAGE_KEYS.TOKEN_EXPIRE, String(expiry));
      const scope = typeof data.scope === 'string' ? data.scope : '';
      if (!scope.includes(OAUTH_SCOPES.CALENDAR)) throw new Error('NO-CALENDAR-ACCESS');
      console.log('Access token refreshed!');
    } else {
      console.error('Failed to refresh token:', redactTokens(data));
    }
  } catch (e) {
    console.error('Token refresh error:', e);
  }
}
