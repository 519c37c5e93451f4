import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installAccountEnv, uninstallAccountEnv, type AccountEnv } from './testing/accountEnv';
import type { ConsoleLog } from './testing/console';
import { json, type FakeWeb } from './testing/fakeWeb';
import { findLeaks } from './testing/leaks';
import { TEST_SETTINGS } from './testing/settings';
import { redactTokens } from './redact';
import { STORAGE_KEYS, TOKEN_RENEWAL_TIMEOUT_MS, readExpiry, refreshAccessToken, storeProviderTokens } from './tokens';

const NOW = Date.UTC(2025, 2, 5, 9, 0, 0);
const CALENDAR_SCOPE = 'openid https://www.googleapis.com/auth/calendar.readonly';

let env: AccountEnv;
let web: FakeWeb;
let log: ConsoleLog;

function stored() {
  return Object.values(STORAGE_KEYS).map((k) => localStorage.getItem(k));
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW);
  env = installAccountEnv();
  ({ web, log } = env);
});

afterEach(() => {
  uninstallAccountEnv(env, ['refresh-1', 'fresh-access', 'old-access', TEST_SETTINGS.google_client_secret]);
  vi.useRealTimers();
});

describe('storing the provider tokens', () => {
  it('writes the three keys with the expiry in ms since 1970', () => {
    storeProviderTokens({ refreshToken: 'refresh-1', accessToken: 'old-access', expiresIn: 0 });
    expect(stored()).toEqual(['old-access', 'refresh-1', String(NOW)]);
    storeProviderTokens({ refreshToken: 'refresh-1', accessToken: 'old-access', expiresIn: 30 });
    expect(localStorage.getItem('ACCESS_TOKEN_EXPIRE')).toBe(String(NOW + 30_000));
  });

  it.each([
    ['1741165200000', 1741165200000],
    ['1741165200000abc', 1741165200000],
    ['NaN', NaN],
    ['', NaN],
    [' 12', NaN],
  ])('reads the expiry %j from its leading digits', (text, value) => expect(readExpiry(text)).toBe(value));
});

describe('renewing the access token', () => {
  it.each([
    ['nothing stored', null, null, 'error', 'Missing expiry time or refresh token.'],
    ['an empty refresh token', String(NOW - 1), '', 'error', 'Missing expiry time or refresh token.'],
    ['an empty expiry', '', 'refresh-1', 'error', 'Missing expiry time or refresh token.'],
    ['an expiry of this very millisecond', String(NOW), 'refresh-1', 'log', 'Access token is still valid.'],
    ['an expiry ahead', String(NOW + 60_000), 'refresh-1', 'log', 'Access token is still valid.'],
    ['an unreadable expiry', 'NaN', 'refresh-1', 'log', 'Access token is still valid.'],
  ])('sends nothing with %s', async (_name, expiry, refresh, level, line) => {
    if (expiry !== null) localStorage.setItem('ACCESS_TOKEN_EXPIRE', expiry);
    if (refresh !== null) localStorage.setItem('REFRESH_KEY', refresh);
    await refreshAccessToken();
    expect(web.requests).toHaveLength(0);
    expect(log.has(level, line)).toBe(true);
  });

  it('posts the refresh-token grant once the expiry has passed by a millisecond and stores the answer', async () => {
    web.routes.set('POST /token', () =>
      json({ access_token: 'fresh-access', expires_in: 3599, scope: CALENDAR_SCOPE, refresh_token: 'other', token_type: 'Bearer' }),
    );
    storeProviderTokens({ refreshToken: 'refresh-1', accessToken: 'old-access', expiresIn: 0 });
    vi.setSystemTime(NOW + 1);
    await refreshAccessToken();

    const [req] = web.to('POST /token');
    expect(req.headers.get('content-type')).toBe('application/x-www-form-urlencoded');
    expect(req.body).toBe(
      `client_id=client-id-1&client_secret=${TEST_SETTINGS.google_client_secret}&grant_type=refresh_token&refresh_token=refresh-1`,
    );
    expect(stored()).toEqual(['fresh-access', 'refresh-1', String(NOW + 1 + 3599_000)]);
    expect(log.has('log', 'Access token refreshed!')).toBe(true);
  });

  it.each([
    ['an error answer', json({ error: 'invalid_grant' }, 400), 'Failed to refresh token:', false],
    ['expires_in 0', json({ access_token: 'fresh-access', expires_in: 0, scope: CALENDAR_SCOPE }), 'Failed to refresh token:', false],
    ['no expires_in', json({ access_token: 'fresh-access', scope: CALENDAR_SCOPE }), 'Failed to refresh token:', false],
    ['a body that is not JSON', new Response('<html>', { status: 502 }), 'Token refresh error:', false],
    ['a scope without calendar access', json({ access_token: 'fresh-access', expires_in: 60, scope: 'openid email' }), 'Token refresh error:', true],
    ['no scope at all', json({ access_token: 'fresh-access', expires_in: 60 }), 'Token refresh error:', true],
  ])('handles %s', async (_name, answer, line, storesToken) => {
    web.routes.set('POST /token', () => answer);
    storeProviderTokens({ refreshToken: 'refresh-1', accessToken: 'old-access', expiresIn: 0 });
    vi.setSystemTime(NOW + 5);
    await refreshAccessToken();
    expect(log.has('error', line)).toBe(true);
    expect(stored()).toEqual(
      storesToken ? ['fresh-access', 'refresh-1', String(NOW + 5 + 60_000)] : ['old-access', 'refresh-1', String(NOW)],
    );
    if (storesToken) expect(log.lines.some((l) => l.text.includes('NO-CALENDAR-ACCESS'))).toBe(true);
  });

  it('drops an answer that arrives after the tokens were removed at logout', async () => {
    let release!: () => void;
    web.routes.set('POST /token', () => new Promise<Response>((r) => (release = () => r(json({ access_token: 'fresh-access', expires_in: 60, scope: CALENDAR_SCOPE })))));
    storeProviderTokens({ refreshToken: 'refresh-1', accessToken: 'old-access', expiresIn: 0 });
    vi.setSystemTime(NOW + 5);
    const pending = refreshAccessToken();
    await vi.waitFor(() => expect(web.requests).toHaveLength(1));
    for (const key of Object.values(STORAGE_KEYS)) localStorage.removeItem(key);
    release();
    await pending;
    expect(stored()).toEqual([null, null, null]);
  });

  it.each([
    ['an error answer', 400, 'error', 'Failed to refresh token:'],
    ['a success answer', 200, 'log', 'Access token refreshed!'],
  ])('logs %s without any token or secret, at any depth', async (_name, status, level, outcome) => {
    web.routes.set('POST /token', () =>
      json(
        {
          error: status === 400 ? 'invalid_request' : undefined,
          error_description: `refresh token refresh-1 is not valid for ${TEST_SETTINGS.google_client_secret}`,
          echo: { client_secret: TEST_SETTINGS.google_client_secret, form: [{ refresh_token: 'refresh-1' }] },
          access_token: status === 200 ? 'fresh-access' : undefined,
          id_token: 'an-id-token',
          expires_in: status === 200 ? 60 : undefined,
          scope: CALENDAR_SCOPE,
        },
        status,
      ),
    );
    storeProviderTokens({ refreshToken: 'refresh-1', accessToken: 'old-access', expiresIn: 0 });
    vi.setSystemTime(NOW + 5);
    await refreshAccessToken();
    const received = log.lines.find((l) => l.level === 'log' && l.text.startsWith('data received '));
    expect(received).toBeDefined();
    // The answer is there, its secrets are not (the console check after each test looks too).
    expect(received!.text).toContain('"scope":"openid https://www.googleapis.com/auth/calendar.readonly"');
    expect(received!.text).toContain('"error_description":"refresh token [hidden] is not valid for [hidden]"');
    expect(received!.text).toContain('"[hidden]":{"client_secret":"[hidden]","[hidden]":[{"refresh_token":"[hidden]"}]}');
    expect(received!.text).not.toContain('an-id-token');
    expect(log.has(level, outcome)).toBe(true);
    if (status === 400) {
      const failed = log.lines.find((l) => l.text.startsWith('Failed to refresh token: '))!;
      expect(failed.text).toContain('"error":"invalid_request"');
      expect(failed.text).not.toContain('refresh-1');
    }
  });

  // The request's secrets, with characters that URL-encoding and JSON escaping change.
  const REFRESH = '1//0g-refresh+token/x=y';
  const SECRET = 'GOCSPX-cl"ient sec\\ret';
  const form = new URLSearchParams({ client_secret: SECRET, refresh_token: REFRESH }).toString();
  it.each([
    [
      'the fields known to hold no secret',
      { token_type: 'Bearer', expires_in: 3599, scope: 'openid calendar.readonly', error: 'invalid_grant', ok: true, n: null },
      { token_type: 'Bearer', expires_in: 3599, scope: 'openid calendar.readonly', error: 'invalid_grant', '[hidden]': true, '[hidden 2]': null },
    ],
    [
      'an error description echoing the request body URL-encoded',
      { error: 'invalid_request', error_description: `bad body ${form} (${encodeURIComponent(REFRESH)}, ${REFRESH})` },
      { error: 'invalid_request', error_description: 'bad body [hidden] [hidden] [hidden]' },
    ],
    [
      'an error description echoing the secrets JSON-escaped',
      { error_description: `got ${JSON.stringify({ s: SECRET })}` },
      { error_description: 'got [hidden] [hidden]' },
    ],
    [
      'camelCase tokens',
      { accessToken: 'ya29.unknown-access', refreshToken: 'another-refresh', expiresIn: 60 },
      { accessToken: '[hidden]', refreshToken: '[hidden]', expiresIn: 60 },
    ],
    [
      'tokens nested under error.details',
      { error: { code: 401, message: 'see ya29.x', details: [{ '@type': 'info', metadata: { token: 'ya29.nested' } }] } },
      { error: { code: 401, message: '[hidden]', details: [{ '@type': '[hidden]', metadata: { token: '[hidden]' } }] } },
    ],
    ['a new refresh token', { new_refresh_token: 'rotated-refresh' }, { new_refresh_token: '[hidden]' }],
    ['a session with a JWT', { session: { jwt: 'eyJhbGciOi.eyJzdWIi.sig', user: 'u1' } }, { session: { jwt: '[hidden]', user: '[hidden]' } }],
    [
      'JSON inside a string field',
      { result: JSON.stringify({ access_token: 'ya29.inner' }), error_description: JSON.stringify({ id_token: 'eyJ.inner', scope: 'openid' }) },
      { result: '[hidden]', error_description: '{"id_token":"[hidden]","scope":"openid"}' },
    ],
    [
      'secrets as keys, texts in lists and cycles',
      (() => {
        const cyclic: Record<string, unknown> = { [REFRESH]: ['ya29.listed', 7, null] };
        cyclic.self = cyclic;
        return cyclic;
      })(),
      { '[hidden]': ['[hidden]', 7, null], '[hidden 2]': '[cycle]' },
    ],
    ['a bare text', 'ya29.bare', '[hidden]'],
  ])('logs %s without a secret', (_name, answer, shown) => {
    const redacted = redactTokens(answer, [REFRESH, SECRET, '', 'e']);
    expect(redacted).toEqual(shown);
    const text = JSON.stringify(redacted);
    for (const secret of [REFRESH, SECRET, encodeURIComponent(REFRESH), 'ya29', 'eyJ', 'rotated', 'another']) {
      expect(text).not.toContain(secret);
    }
  });

  it('forces a renewal while the expiry lies ahead', async () => {
    web.routes.set('POST /token', () => json({ access_token: 'fresh-access', expires_in: 60, scope: CALENDAR_SCOPE }));
    storeProviderTokens({ refreshToken: 'refresh-1', accessToken: 'old-access', expiresIn: 3600 });
    await refreshAccessToken({ force: true });
    expect(web.to('POST /token')).toHaveLength(1);
    expect(stored()).toEqual(['fresh-access', 'refresh-1', String(NOW + 60_000)]);
  });

  it('gives up after 15 s when the token endpoint never answers, changing nothing', async () => {
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] });
    vi.setSystemTime(NOW);
    web.routes.set('POST /token', () => new Promise<Response>(() => {}));
    storeProviderTokens({ refreshToken: 'refresh-1', accessToken: 'old-access', expiresIn: 0 });
    vi.setSystemTime(NOW + 5);
    let done = false;
    const pending = refreshAccessToken().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(TOKEN_RENEWAL_TIMEOUT_MS - 1);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await pending;
    expect(log.has('error', 'Token refresh error: no answer within 15 s')).toBe(true);
    expect(stored()).toEqual(['old-access', 'refresh-1', String(NOW)]);
  });

  it('survives a network failure without changing anything', async () => {
    storeProviderTokens({ refreshToken: 'refresh-1', accessToken: 'old-access', expiresIn: 0 });
    vi.setSystemTime(NOW + 5);
    await refreshAccessToken();
    expect(log.has('error', 'Token refresh error:')).toBe(true);
    expect(stored()).toEqual(['old-access', 'refresh-1', String(NOW)]);
  });
});

describe('token answers that echo secrets in other forms', () => {
  // The request's secrets and the answer's own tokens, with characters each encoding changes.
  const ID = TEST_SETTINGS.google_client_id;
  const REFRESH = '1//0gRfTk-9aQ+zW/x=Lm3pV7';
  const SECRET = 'GOCSPX-cl"ient sec\\ret/9Zq';
  const OLD = 'ya29.old-Acc3ss-T0ken';
  const FRESH = 'ya29.a0AfH6SMBx-N3w_t0k3n';
  const ID_TOKEN = 'eyJhbGciOi.unKnown-1d-t0ken';
  const UNHEARD = 'aZ9-unheard-of_t0ken';
  const ALL = [REFRESH, SECRET, OLD, FRESH, ID_TOKEN, UNHEARD];
  const FORM = new URLSearchParams({ client_id: ID, client_secret: SECRET, grant_type: 'refresh_token', refresh_token: REFRESH }).toString();
  const b64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
  const lines = (text: string, width: number) => text.match(new RegExp(`[^]{1,${width}}`, 'g'))!.join('\n');
  const granted = { access_token: FRESH, expires_in: 3600, scope: CALENDAR_SCOPE };

  beforeEach(() => {
    env.bridge.api.settings = { ...TEST_SETTINGS, google_client_secret: SECRET };
    storeProviderTokens({ refreshToken: REFRESH, accessToken: OLD, expiresIn: 0 });
    vi.setSystemTime(NOW + 5);
  });

  it.each([
    ['a truncated echo of the refresh token', 400, { error: 'invalid_grant', error_description: `Token ${REFRESH.slice(0, 9)}… has been expired or revoked.` }, ['"error":"invalid_grant"', 'has been expired or revoked.']],
    ['the client secret in a Basic authorization', 400, { error: 'invalid_client', error_description: `Authorization: Basic ${b64(`${ID}:${SECRET}`)} refused` }, ['Basic [hidden] refused']],
    ['the body URL-encoded twice', 400, { error: 'invalid_request', error_description: `body ${encodeURIComponent(encodeURIComponent(FORM))}` }, ['"error_description":"body [hidden]"']],
    ['the body and the secrets upper-cased', 400, { error_description: `BODY ${FORM.toUpperCase()} ${REFRESH.toUpperCase()} ${SECRET.toUpperCase()}` }, ['BODY [hidden]']],
    ['the body lower-cased', 400, { error_description: FORM.toLowerCase() }, []],
    ['tokens split by line breaks', 400, { error_description: `token ${lines(REFRESH, 7)} secret ${lines(SECRET, 5)}\r\n${lines(OLD, 6)}` }, ['token [hidden]']],
    ['the answer\'s own new token in error_description', 200, { ...granted, error_description: `issued ${FRESH.slice(0, 10)} ${FRESH.slice(10)}` }, ['issued [hidden] [hidden]', '"expires_in":3600']],
    ['the answer\'s own id token in error_description', 200, { ...granted, id_token: ID_TOKEN, error_description: `see ${ID_TOKEN.slice(0, 10)}` }, ['"id_token":"[hidden]"', '"error_description":"see [hidden]"']],
    ['a secret in error, scope, token_type and expires_in', 400, { error: REFRESH, scope: `openid ${FRESH}`, token_type: SECRET, expires_in: OLD }, ['"error":"[hidden]","scope":"[hidden]","token_type":"[hidden]","expires_in":"[hidden]"']],
    ['a token shaped as a scope URL or word', 400, { error: 'ya_old_acc_ss_t_ken', scope: `https://www.googleapis.com/auth/${FRESH}`, token_type: 'Bearer' }, ['"scope":"[hidden]"', '"token_type":"Bearer"']],
    ['a nested error.error_description', 400, { id_token: ID_TOKEN, error: { code: 400, error_description: `refresh_token=${REFRESH} client_secret=${SECRET} for ${ID_TOKEN.slice(0, 9)} ok`, message: FRESH } }, ['"error":{"code":400,"error_description":"[hidden] [hidden] [hidden] for [hidden] ok","message":"[hidden]"}']],
    ['secrets used as keys', 400, { error: 'invalid_grant', [REFRESH]: true, [SECRET]: 1, [ID_TOKEN]: { [OLD]: null } }, ['"[hidden]":true,"[hidden 2]":1,"[hidden 3]":{"[hidden]":null}']],
    ['JSON-escaped with escaped slashes', 400, { error_description: `echo ${JSON.stringify({ refresh_token: REFRESH, client_secret: SECRET }).replace(/\//g, '\\/')}` }, []],
    ['a description that is JSON with escaped slashes', 400, { error_description: JSON.stringify({ refresh_token: REFRESH, error: 'invalid_grant' }).replace(/\//g, '\\/') }, ['{\\"refresh_token\\":\\"[hidden]\\",\\"error\\":\\"invalid_grant\\"}']],
    ['a description that is JSON echoing its own id token', 400, { error_description: JSON.stringify({ id_token: ID_TOKEN, error_description: `see ${ID_TOKEN.slice(0, 10)} now` }) }, ['see [hidden] now']],
    ['base64 of the refresh token inside a longer text', 400, { error_description: `state ${b64(`x:${REFRESH}:y`)}` }, ['state [hidden]']],
    ['a long token nobody knew of', 400, { error: 'invalid_grant', error_description: `use ${UNHEARD} instead` }, ['use [hidden] instead']],
    ['an answer that is not JSON', 502, `${REFRESH} ${SECRET} ${OLD}`, ['Token refresh error: the answer is not JSON']],
  ])('shows %s without a leak', async (_name, status, answer, shown) => {
    web.routes.set('POST /token', () => (typeof answer === 'string' ? new Response(answer, { status }) : json(answer, status)));
    await refreshAccessToken();
    const output = log.lines.map((l) => l.text).join('\n');
    expect(findLeaks(output, ALL)).toEqual([]);
    for (const text of shown) expect(output).toContain(text);
    expect(log.lines.filter((l) => /^(data received|Failed to refresh token:|Token refresh error:|Access token refreshed!)/.test(l.text)).length).toBeGreaterThan(0);
  });

  it.each([
    ['as it is', (s: string) => `x ${s} y`],
    ['URL-encoded twice', (s: string) => encodeURIComponent(encodeURIComponent(s))],
    ['upper-cased', (s: string) => s.toUpperCase()],
    ['in a Basic authorization', (s: string) => `Basic ${b64(`${ID}:${s}`)}`],
    ['JSON-escaped with escaped slashes', (s: string) => JSON.stringify(JSON.stringify(s)).replace(/\//g, '\\/')],
    ['split by a line break', (s: string) => lines(s, 4)],
    ['cut to its first 8 characters', (s: string) => `${s.slice(0, 8)}…`],
  ])('finds a secret %s (the leak search itself)', (_name, form) => {
    for (const secret of ALL) expect(findLeaks(form(secret), [secret])).toHaveLength(1);
    expect(findLeaks(form('[hidden] words of an ordinary text'), ALL)).toEqual([]);
  });
});
