// Every screen of the application on one machine, without accounts: the fake hosted services
// the real-window suite uses (sign-in, calendar with a meeting soon, an https model bucket
// serving the fixture models), and build/harkwell started against them in a scratch home.
// The browser's part of the sign-in is played by a stand-in `xdg-open`, which follows the
// sign-in address and hands the returned link to a second harkwell, as the desktop would.
// Run by scripts/try; ends with the application (or Ctrl+C).
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startFakeServices } from '../account/fakeServices';
import { makeSelfSigned } from '../account/selfSigned';
import { settingsEnv } from '../harness';

// Started from ui/ (scripts/try).
const build = resolve(process.env.HARKWELL_BUILD_DIR ?? join('..', 'build'));
const binary = join(build, 'harkwell');
const fixtures = { parakeet: join(build, 'fixtures', 'parakeet_ctc'), qwen: join(build, 'fixtures', 'llm', 'qwen') };
for (const need of [binary, fixtures.parakeet, fixtures.qwen]) {
  if (!existsSync(need)) throw new Error(`${need} is missing: scripts/try builds it first`);
}

async function main(): Promise<void> {
  const services = await startFakeServices();
  const tls = makeSelfSigned();
  const bucket = await startFakeServices({ tls });
  const zip = (dir: string) => execFileSync('zip', ['-q', '-j', '-', ...readdirSync(dir).map((f) => join(dir, f))], { maxBuffer: 64 << 20 });
  bucket.bucket.set('parakeet.zip', { body: zip(fixtures.parakeet) });
  bucket.bucket.set('qwen.zip', { body: zip(fixtures.qwen) });
  // A meeting with a video link three minutes from now: the calendar shows it, and its reminder
  // comes a minute before it starts.
  const start = new Date(Date.now() + 180_000);
  services.provider.events = [
    {
      id: 'try-standup',
      summary: 'Team standup',
      start: { dateTime: start.toISOString() },
      end: { dateTime: new Date(start.getTime() + 15 * 60_000).toISOString() },
      hangoutLink: 'https://meet.google.com/abc-defg-hij',
    },
  ];

  const keep = process.env.HARKWELL_TRY_HOME;
  const root = keep ? resolve(keep) : mkdtempSync(join(tmpdir(), 'harkwell-try-'));
  const home = join(root, 'home');
  const bin = join(root, 'bin');
  for (const d of [home, bin]) mkdirSync(d, { recursive: true, mode: 0o700 });
  // The browser: a sign-in address is followed to its harkwell:// link, which a second harkwell
  // hands to the first; any other address is only printed.
  writeFileSync(
    join(bin, 'xdg-open'),
    `#!/bin/sh
  case "$1" in
    ${services.url}/project/auth/v1/authorize*)
      link=$(curl -s -o /dev/null -w '%{redirect_url}' "$1")
      code=\${link##*code=}
      exec "${binary}" "harkwell://auth/callback?code=$code" ;;
    *) echo "try: the browser would open $1" >&2 ;;
  esac
  `,
  );
  chmodSync(join(bin, 'xdg-open'), 0o755);

  const env = {
    ...process.env,
    PATH: `${bin}:${process.env.PATH}`,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    CURL_CA_BUNDLE: tls.certFile,
    ...settingsEnv({ ...services.settings, model_bucket_url: bucket.settings.model_bucket_url }),
  };
  console.log(`try: the application's files are in ${home}${keep ? '' : ' (removed at the end)'}`);
  console.log('try: sign in with "Login with Google"; the models download from a local bucket; a calendar meeting starts in 3 minutes');
  const app = spawn(binary, process.argv.slice(2), { env, stdio: 'inherit' });
  const end = async (code: number) => {
    await services.close();
    await bucket.close();
    tls.remove();
    if (!keep) rmSync(root, { recursive: true, force: true });
    process.exit(code);
  };
  for (const signal of ['SIGINT', 'SIGTERM'] as const) process.on(signal, () => app.kill(signal));
  app.on('exit', (code) => void end(code ?? 1));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
