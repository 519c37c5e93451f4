// The typed command module and the native dispatcher's table name the same commands in the
// same order, and each function calls the command it is named after.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeBridge, type FakeBridge } from '$lib/desktop/fake';
import * as commands from './commands';

const repo = (rel: string) => join(dirname(fileURLToPath(import.meta.url)), '../../../..', rel);

let bridge: FakeBridge | null = null;
afterEach(() => bridge?.uninstall());

describe('native commands', () => {
  it('follow the dispatcher table and its list of names', () => {
    const table = readFileSync(repo('src/lib/dispatcher.cpp'), 'utf8');
    const inTable = [...table.matchAll(/^ {4}\{"([a-z_]+)",/gm)].map((m) => m[1]);
    const header = readFileSync(repo('src/lib/dispatcher.h'), 'utf8');
    const listed = [...(header.match(/kCommandNames = \{([^}]*)\}/)?.[1] ?? '').matchAll(/"([a-z_]+)"/g)].map((m) => m[1]);
    // reset_mic_permission is answered before the table, on the main thread.
    expect([...inTable, 'reset_mic_permission']).toEqual([...commands.COMMAND_NAMES]);
    expect(listed).toEqual([...commands.COMMAND_NAMES]);
  });

  it('send their arguments under the names the native side reads', async () => {
    const seen: [string, unknown][] = [];
    bridge = installFakeBridge(
      Object.fromEntries(commands.COMMAND_NAMES.map((c) => [c, (args: unknown) => (seen.push([c, args]), null)])),
    );
    await commands.llmCountTokens(['a', 'b']);
    await commands.stopDualRecording('/m.wav', '/s.wav');
    await commands.llmReset();
    await commands.getRecordingUrl('/r/n.wav');
    await commands.getRecordingPeaks('http://127.0.0.1:9/t/n.wav');
    expect(seen).toEqual([
      ['llm_count_tokens', { texts: ['a', 'b'] }],
      ['stop_dual_recording', { micFilepath: '/m.wav', sysFilepath: '/s.wav' }],
      ['llm_reset', {}],
      ['get_recording_url', { filepath: '/r/n.wav' }],
      ['get_recording_peaks', { src: 'http://127.0.0.1:9/t/n.wav' }],
    ]);
  });
});
