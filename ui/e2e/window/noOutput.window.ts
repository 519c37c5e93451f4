// The real window on a sound server that has a microphone but no output device: a page's
// audio context runs (silently) and the page keeps answering.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { Desktop } from './desktop';
import { waitFor, type WebDriver } from './webdriver';

let desktop: Desktop;
let win: WebDriver;

beforeAll(async () => {
  desktop = new Desktop();
  await desktop.begin({ outputs: false });
  win = await desktop.launch();
}, 120_000);

afterAll(async () => {
  await desktop?.end(win);
});

describe('a sound server without an output device', () => {
  it('lets the page create an audio context and keep answering', async () => {
    expect(execFileSync('pactl', ['list', 'short', 'sinks'], { env: desktop.env, encoding: 'utf8' }).trim()).toBe('');
    await win.seeText('Login with Google');
    // Created from a timer, so the call that creates it answers whatever the engine does next.
    await win.execute('setTimeout(() => { window.probeContext = new AudioContext({ sampleRate: 48000 }); }, 50)');
    const started = Date.now();
    const answer = await Promise.race([
      waitFor('the audio context to run', () => win.execute<number>('return window.probeContext && window.probeContext.currentTime'), 20_000),
      new Promise<never>((_, fail) => setTimeout(() => fail(new Error('the page stopped answering')), 25_000)),
    ]);
    expect(answer).toBeGreaterThan(0);
    expect(Date.now() - started).toBeLessThan(20_000);
    expect(await win.execute('return window.probeContext.state')).toBe('running');
    expect(await win.execute('return 1 + 1')).toBe(2);
    expect(desktop.output).toContain('The sound server has no output device: pages play their audio silently.');
  });
});
