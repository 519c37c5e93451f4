// The outside services of the account pages, on 127.0.0.1 for browser tests: the hosted
// authentication service (authorize with PKCE, code exchange, session refresh, user, logout),
// the calendar provider's token endpoint and event listing, and a model bucket. Every switch a
// test needs is a plain field.
import { createHash, randomBytes } from 'node:crypto';
import http from 'node:http';
import https from 'node:https';
import type { AddressInfo } from 'node:net';

export interface BucketObject {
  body: Buffer;
  /** Announce the length, send this many bytes, then drop the connection. */
  truncateAt?: number;
  /** Announce no length: the body comes in chunks. */
  unsized?: boolean;
}

export interface FakeServices {
  url: string;
  /** The settings a page needs to use these services. */
  settings: Record<string, unknown>;
  auth: {
    /** Codes handed to the browser by authorize, newest last. */
    codes: string[];
    failLogout: boolean;
    withoutProviderRefreshToken: boolean;
    logouts: number;
  };
  provider: {
    /** Access tokens the calendar accepts. */
    validTokens: Set<string>;
    refuseRefresh: boolean;
    refreshes: number;
    /** Events served, split into pages of this size. */
    events: unknown[];
    pageSize: number;
  };
  bucket: Map<string, BucketObject>;
  /** Every request as "METHOD /path". */
  requests: string[];
  close(): Promise<void>;
}

const base64url = (b: Buffer) => b.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

function readBody(req: http.IncomingMessage): Promise<string> {
  return new Promise((ok, fail) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => ok(Buffer.concat(chunks).toString()));
    req.on('error', fail);
  });
}

/** With `tls` (PEM key and certificate) the services answer on https. */
export async function startFakeServices(options: { tls?: { key: string; cert: string } } = {}): Promise<FakeServices> {
  const challenges = new Map<string, string>();
  const server = options.tls ? https.createServer(options.tls) : http.createServer();
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const url = `${options.tls ? 'https' : 'http'}://127.0.0.1:${(server.address() as AddressInfo).port}`;

  const services: FakeServices = {
    url,
    settings: {
      auth_url: `${url}/project`,
      auth_public_key: 'e2e-public-key',
      sign_in_redirect_url: `${url}/auth-success`,
      terms_url: `${url}/terms-of-use`,
      privacy_url: `${url}/privacy-policy`,
      calendar_token_url: `${url}/token`,
      calendar_events_url: `${url}/calendar/v3/calendars/primary/events`,
      google_client_id: 'e2e-client',
      meeting_link_hosts: ['meet.google.com', 'zoom.us', 'teams.microsoft.com', 'webex.com', 'gotomeeting.com'],
      model_bucket_url: `${url}/bucket`,
    },
    auth: { codes: [], failLogout: false, withoutProviderRefreshToken: false, logouts: 0 },
    provider: { validTokens: new Set(), refuseRefresh: false, refreshes: 0, events: [], pageSize: 250 },
    bucket: new Map(),
    requests: [],
    close: () => new Promise((ok) => server.close(() => ok())),
  };

  const user = { id: 'e2e-user', aud: 'authenticated', email: 'ann@example.test', user_metadata: { full_name: 'Ann Lee' } };
  const session = (extra: Record<string, unknown> = {}) => ({
    access_token: base64url(randomBytes(16)),
    token_type: 'bearer',
    expires_in: 3600,
    expires_at: Math.floor(Date.now() / 1000) + 3600,
    refresh_token: base64url(randomBytes(16)),
    user,
    ...extra,
  });
  const issueProviderToken = () => {
    const token = `provider-${base64url(randomBytes(9))}`;
    services.provider.validTokens.add(token);
    return token;
  };

  server.on('request', async (req, res) => {
    const address = new URL(req.url ?? '/', url);
    const path = address.pathname;
    services.requests.push(`${req.method} ${path}`);
    // The page calls from its own origin: answer the browser's cross-origin checks.
    res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*');
    res.setHeader('Access-Control-Allow-Headers', req.headers['access-control-request-headers'] ?? '*');
    res.setHeader('Access-Control-Allow-Methods', 'GET, HEAD, POST, OPTIONS');
    res.setHeader('Access-Control-Expose-Headers', 'Content-Length');
    const json = (status: number, body: unknown) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (req.method === 'OPTIONS') return void res.writeHead(204).end();
    const body = await readBody(req);

    if (req.method === 'GET' && path === '/project/auth/v1/authorize') {
      const code = base64url(randomBytes(12));
      challenges.set(code, address.searchParams.get('code_challenge') ?? '');
      services.auth.codes.push(code);
      const back = new URL(address.searchParams.get('redirect_to') ?? `${url}/auth-success`);
      back.searchParams.set('code', code);
      res.writeHead(302, { Location: back.toString() });
      return void res.end();
    }
    if (req.method === 'POST' && path === '/project/auth/v1/token') {
      const grant = address.searchParams.get('grant_type');
      const args = body ? JSON.parse(body) : {};
      if (grant === 'pkce') {
        const expected = challenges.get(args.auth_code);
        challenges.delete(args.auth_code);
        const actual = base64url(createHash('sha256').update(String(args.code_verifier ?? '')).digest());
        if (!expected || expected !== actual) return json(400, { code: 400, error_code: 'flow_state_not_found', msg: 'invalid flow state' });
        const extra: Record<string, unknown> = { provider_token: issueProviderToken() };
        if (!services.auth.withoutProviderRefreshToken) extra.provider_refresh_token = 'provider-refresh-e2e';
        return json(200, session(extra));
      }
      if (grant === 'refresh_token') return json(200, session());
      return json(400, { code: 400, msg: 'unsupported grant' });
    }
    if (req.method === 'GET' && path === '/project/auth/v1/user') return json(200, user);
    if (req.method === 'POST' && path === '/project/auth/v1/logout') {
      services.auth.logouts++;
      if (services.auth.failLogout) return json(500, { code: 500, msg: 'unavailable' });
      return void res.writeHead(204).end();
    }
    if (req.method === 'POST' && path === '/token') {
      services.provider.refreshes++;
      const form = new URLSearchParams(body);
      if (services.provider.refuseRefresh || form.get('grant_type') !== 'refresh_token' || form.get('refresh_token') !== 'provider-refresh-e2e') {
        return json(400, { error: 'invalid_grant' });
      }
      return json(200, { access_token: issueProviderToken(), expires_in: 3599, scope: 'https://www.googleapis.com/auth/calendar.readonly', token_type: 'Bearer' });
    }
    if (req.method === 'GET' && path === '/calendar/v3/calendars/primary/events') {
      const token = (req.headers.authorization ?? '').replace(/^Bearer /, '');
      if (!services.provider.validTokens.has(token)) return json(401, { error: { code: 401, message: 'Invalid Credentials' } });
      const start = Number(address.searchParams.get('pageToken') ?? 0);
      const end = start + services.provider.pageSize;
      const page: Record<string, unknown> = { kind: 'calendar#events', items: services.provider.events.slice(start, end) };
      if (end < services.provider.events.length) page.nextPageToken = String(end);
      return json(200, page);
    }
    if ((req.method === 'HEAD' || req.method === 'GET') && path.startsWith('/bucket/')) {
      const object = services.bucket.get(path.slice('/bucket/'.length));
      if (!object) return json(404, { error: 'NoSuchKey' });
      if (object.unsized) {
        res.writeHead(200, { 'Content-Type': 'application/zip' });
        if (req.method === 'HEAD') return void res.end();
        const half = object.body.length >> 1;
        res.write(object.body.subarray(0, half));
        return void res.end(object.body.subarray(half));
      }
      res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': object.body.length });
      if (req.method === 'HEAD') return void res.end();
      if (object.truncateAt === undefined) return void res.end(object.body);
      res.write(object.body.subarray(0, object.truncateAt), () => res.destroy());
      return;
    }
    json(404, { error: 'not found' });
  });
  return services;
}
