// A hosted authentication service in the test's fetch: authorize (PKCE, read from the address
// the client opens), code exchange with the verifier checked against the challenge, user,
// logout, with switches for failures.
import { json, type FakeWeb } from './fakeWeb';

const BASE = '/auth-project/auth/v1';

export interface FakeAuth {
  /** Registers the sign-in address the client opened; answers the code the browser returns with. */
  authorize(openedUrl: string): string;
  /** What the next exchanged session lacks. */
  withoutProviderRefreshToken: boolean;
  failLogout: boolean;
  logouts: number;
  exchanges: number;
}

export const USER = { id: 'u-1', aud: 'authenticated', email: 'ann@example.test', user_metadata: { full_name: 'Ann Lee' } };

async function challengeOf(verifier: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier)));
  return btoa(String.fromCharCode(...digest)).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** A session as the service stores it, valid for an hour from now. */
export function sessionRecord(extra: Record<string, unknown> = {}) {
  const now = Math.floor(Date.now() / 1000);
  return {
    access_token: 'hosted-access',
    token_type: 'bearer',
    expires_in: 3600,
    expires_at: now + 3600,
    refresh_token: 'hosted-refresh',
    user: USER,
    ...extra,
  };
}

export function installFakeAuth(web: FakeWeb): FakeAuth {
  const challenges = new Map<string, string>();
  let nextCode = 1;
  const auth: FakeAuth = {
    authorize(openedUrl) {
      const url = new URL(openedUrl);
      if (url.pathname !== `${BASE}/authorize`) throw new Error(`not a sign-in address: ${url.pathname}`);
      const code = `code-${nextCode++}`;
      challenges.set(code, url.searchParams.get('code_challenge') ?? '');
      return code;
    },
    withoutProviderRefreshToken: false,
    failLogout: false,
    logouts: 0,
    exchanges: 0,
  };
  web.routes.set(`POST ${BASE}/token`, async (req) => {
    if (req.url.searchParams.get('grant_type') !== 'pkce') return json({ error: 'unsupported_grant_type' }, 400);
    auth.exchanges++;
    const { auth_code, code_verifier } = JSON.parse(req.body);
    const challenge = challenges.get(auth_code);
    challenges.delete(auth_code);
    if (!challenge || (await challengeOf(code_verifier ?? '')) !== challenge) {
      return json({ code: 400, error_code: 'flow_state_not_found', msg: 'invalid flow state, no valid flow state found' }, 400);
    }
    return json(
      sessionRecord({
        provider_token: 'provider-access',
        ...(auth.withoutProviderRefreshToken ? {} : { provider_refresh_token: 'provider-refresh' }),
      }),
    );
  });
  web.routes.set(`GET ${BASE}/user`, () => json(USER));
  web.routes.set(`POST ${BASE}/logout`, () => {
    auth.logouts++;
    return auth.failLogout ? json({ code: 500, msg: 'unavailable' }, 500) : new Response(null, { status: 204 });
  });
  return auth;
}
