// The fake outside services themselves: PKCE checked for real, pages and 401s of the event
// listing, and bucket archives that Python's zip reader accepts or rejects as intended.
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startFakeServices, type FakeServices } from './fakeServices';
import { makeZip } from './zip';

let services: FakeServices;
beforeAll(async () => {
  services = await startFakeServices();
});
afterAll(() => services.close());

const base64url = (b: Buffer) => b.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

async function signIn(verifier: string): Promise<string> {
  const challenge = base64url(createHash('sha256').update(verifier).digest());
  const authorize = new URL(`${services.url}/project/auth/v1/authorize`);
  authorize.search = new URLSearchParams({ provider: 'google', redirect_to: `${services.url}/auth-success`, code_challenge: challenge, code_challenge_method: 's256' }).toString();
  const answer = await fetch(authorize, { redirect: 'manual' });
  expect(answer.status).toBe(302);
  return new URL(answer.headers.get('location')!).searchParams.get('code')!;
}

const exchange = (code: string, verifier: string) =>
  fetch(`${services.url}/project/auth/v1/token?grant_type=pkce`, { method: 'POST', body: JSON.stringify({ auth_code: code, code_verifier: verifier }) });

describe('fake authentication and calendar services', () => {
  it('exchange a code only with its own verifier, once, and list events page by page', async () => {
    const verifier = base64url(randomBytes(40));
    const code = await signIn(verifier);
    expect((await exchange(code, 'another-verifier')).status).toBe(400);
    const second = await signIn(verifier);
    const session = await (await exchange(second, verifier)).json();
    expect(session.provider_refresh_token).toBe('provider-refresh-e2e');
    expect((await exchange(second, verifier)).status).toBe(400);

    services.provider.events = Array.from({ length: 5 }, (_, i) => ({ id: `e${i}` }));
    services.provider.pageSize = 2;
    const list = (token: string, page?: string) =>
      fetch(`${services.settings.calendar_events_url}${page ? `?pageToken=${page}` : ''}`, { headers: { Authorization: `Bearer ${token}` } });
    expect((await list('stale')).status).toBe(401);
    const ids: string[] = [];
    let page: string | undefined;
    do {
      const body = await (await list(session.provider_token, page)).json();
      ids.push(...body.items.map((e: { id: string }) => e.id));
      page = body.nextPageToken;
    } while (page);
    expect(ids).toEqual(['e0', 'e1', 'e2', 'e3', 'e4']);

    const refreshed = await fetch(`${services.url}/token`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: 'client_id=e2e-client&grant_type=refresh_token&refresh_token=provider-refresh-e2e',
    });
    const renewed = await refreshed.json();
    expect(renewed.scope).toContain('calendar.readonly');
    expect((await list(renewed.access_token)).status).toBe(200);
  });
});

describe('fake model bucket', () => {
  const dir = mkdtempSync(join(tmpdir(), 'harkwell-zip-'));
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  function python(path: string): string {
    return execFileSync('/usr/bin/python3', ['-c', 'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nbad = z.testzip()\nprint("bad:" + bad if bad else "ok:" + ",".join(sorted(z.namelist())))', path]).toString().trim();
  }

  it.each([
    ['a sound archive', undefined, 'ok:config.json,model.onnx'],
    ['an archive with a damaged entry', 'model.onnx', 'bad:model.onnx'],
  ])('serves %s with its length', async (_name, damaged, verdict) => {
    const zip = makeZip({ 'config.json': '{"model":"model.onnx"}', 'model.onnx': randomBytes(3000) }, damaged);
    services.bucket.set('qwen.zip', { body: zip });
    const head = await fetch(`${services.url}/bucket/qwen.zip`, { method: 'HEAD' });
    expect(head.headers.get('content-length')).toBe(String(zip.length));
    const body = Buffer.from(await (await fetch(`${services.url}/bucket/qwen.zip`)).arrayBuffer());
    expect(body.equals(zip)).toBe(true);
    writeFileSync(join(dir, 'a.zip'), body);
    expect(python(join(dir, 'a.zip'))).toBe(verdict);
  });

  it('answers 404 for a missing archive and cuts a truncated one short', async () => {
    expect((await fetch(`${services.url}/bucket/none.zip`, { method: 'HEAD' })).status).toBe(404);
    services.bucket.set('parakeet.zip', { body: makeZip({ 'vocab.txt': 'x'.repeat(5000) }), truncateAt: 100 });
    await expect(fetch(`${services.url}/bucket/parakeet.zip`).then((r) => r.arrayBuffer())).rejects.toThrow();
  });
});
