import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeNative, ROOT, type FakeNative } from '$lib/note/testing/fakeNative';
import * as nf from './noteFiles';

const slug = 'ab'.repeat(32);
let native: FakeNative;
let errors: ReturnType<typeof vi.spyOn>;
let logs: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  native = installFakeNative();
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  logs = vi.spyOn(console, 'log').mockImplementation(() => {});
});
afterEach(() => {
  errors.mockRestore();
  logs.mockRestore();
  native.uninstall();
});

const calls = () => native.bridge.calls.map((c) => [c.cmd, (c.args as { path?: string }).path]);
const mkFolders = (...names: string[]) => names.forEach((n) => native.dirs.add(`${ROOT}/${n}`));

describe('application folders', () => {
  it('checks all four before making the missing ones, in their own order', async () => {
    await nf.createAppFolders();
    expect(calls()).toEqual([
      ['plugin:fs|exists', 'notes'],
      ['plugin:fs|exists', 'audio-recordings'],
      ['plugin:fs|exists', 'transcriptions'],
      ['plugin:fs|exists', 'models'],
      ['plugin:fs|mkdir', 'notes'],
      ['plugin:fs|mkdir', 'transcriptions'],
      ['plugin:fs|mkdir', 'audio-recordings'],
      ['plugin:fs|mkdir', 'models'],
    ]);
    expect(native.bridge.calls[4].args).toEqual({ path: 'notes', options: { baseDir: 15, recursive: true } });
    expect(native.dirs.has(ROOT)).toBe(true);
  });

  it.each(['exists', 'mkdir'])('sends each %s call only once the one before has answered', async (cmd) => {
    native.uninstall();
    let open = 0;
    let most = 0;
    const slow = (answer: unknown) => async () => {
      most = Math.max(most, ++open);
      await new Promise((r) => setTimeout(r, 5));
      open--;
      return answer;
    };
    native = installFakeNative({ [`plugin:fs|${cmd}`]: slow(cmd === 'exists' ? false : null) });
    await nf.createAppFolders();
    expect(most).toBe(1);
  });

  it('makes only what is missing', async () => {
    mkFolders('', 'notes', 'audio-recordings', 'models');
    await nf.createAppFolders();
    expect(calls().filter(([c]) => c === 'plugin:fs|mkdir')).toEqual([['plugin:fs|mkdir', 'transcriptions']]);
  });

  it.each([
    [['models', 'models/parakeet', 'models/qwen'], true],
    [['models', 'models/parakeet'], false],
    [[], false],
  ])('models present with folders %j: %s, after both checks', async (folders, result) => {
    mkFolders('', ...folders);
    expect(await nf.modelsExist()).toBe(result);
    expect(calls().filter(([c]) => c === 'plugin:fs|exists')).toEqual([
      ['plugin:fs|exists', `${ROOT}/models/parakeet`],
      ['plugin:fs|exists', `${ROOT}/models/qwen`],
    ]);
    expect(logs).toHaveBeenCalledWith('Checking if models exist...');
    expect(logs).toHaveBeenCalledWith('Model existence result: ', result);
  });
});

describe('note files', () => {
  beforeEach(() => mkFolders('', 'notes', 'transcriptions', 'audio-recordings'));

  it('a note is new exactly while its notes file is missing', async () => {
    native.files.set(`${ROOT}/notes/${slug}_chat.json`, '[]');
    expect(await nf.isNewNote(slug)).toBe(true);
    native.files.set(`${ROOT}/notes/${slug}_note.md`, '');
    expect(await nf.isNewNote(slug)).toBe(false);
  });

  it('creates the four empty files, keeping any that already hold content', async () => {
    native.files.set(`${ROOT}/notes/${slug}_chat.json`, '[{"id":"1"}]');
    await nf.createNoteFiles(slug);
    expect(Object.fromEntries([...native.files].map(([p, t]) => [p.slice(ROOT.length + 1), t]))).toEqual({
      [`notes/${slug}_chat.json`]: '[{"id":"1"}]',
      [`notes/${slug}_summary.md`]: '',
      [`notes/${slug}_note.md`]: '',
      [`transcriptions/${slug}.json`]: '',
    });
  });

  it('stops at the first failed creation, logs it and resolves', async () => {
    native.dirs.delete(`${ROOT}/transcriptions`);
    await expect(nf.createNoteFiles(slug)).resolves.toBeUndefined();
    expect(native.files.size).toBe(3);
    expect(errors).toHaveBeenCalledTimes(1);
    expect(errors.mock.calls[0][0]).toBe('Unable to create new note file: ');
  });

  it('round-trips the texts; empty files load as empty text or null', async () => {
    await nf.createNoteFiles(slug);
    expect(await nf.loadTranscript(slug)).toBeNull();
    expect(await nf.loadChat(slug)).toBeNull();
    expect(await nf.loadSummary(slug)).toBe('');
    expect(await nf.loadNoteHtml(slug)).toBe('');

    const html = '<p>Grüße — “quotes” 😀</p>';
    await nf.saveNoteHtml(slug, html);
    await nf.saveSummary(slug, '# Sum\n\n- a \n');
    expect(await nf.loadNoteHtml(slug)).toBe(html);
    expect(await nf.loadSummary(slug)).toBe('# Sum\n\n- a \n');
    const write = native.bridge.calls.find((c) => c.cmd === 'plugin:fs|write_text_file')!;
    expect(ArrayBuffer.isView(write.args)).toBe(true);
  });

  it('writes the chat compact with its keys in order, and reads it back', async () => {
    await nf.saveChat(slug, []);
    expect(native.files.get(`${ROOT}/notes/${slug}_chat.json`)).toBe('[]');
    expect(await nf.loadChat(slug)).toEqual([]);
    const msg = { createdAt: 5, text: 'a "b"\nc', role: 'user', id: 'u1' } as nf.ChatMessage;
    await nf.saveChat(slug, [msg]);
    expect(native.files.get(`${ROOT}/notes/${slug}_chat.json`)).toBe(
      '[{"id":"u1","role":"user","text":"a \\"b\\"\\nc","createdAt":5}]',
    );
  });

  it('passes read and parse failures on', async () => {
    await expect(nf.loadTranscript(slug)).rejects.toMatch(/No such file/);
    native.files.set(`${ROOT}/notes/${slug}_chat.json`, '\n');
    await expect(nf.loadChat(slug)).rejects.toBeInstanceOf(SyntaxError);
  });

  it('reads a transcript the same with pauses between reading, decoding and parsing', async () => {
    const file = `${ROOT}/transcriptions/${slug}.json`;
    const turn = { speaker: 'User', text: 'Grüße — “so” 😀', start_time: 0, end_time: 1.5, sentences: [] };
    const cases: [string, string, unknown][] = [
      ['empty', '', null],
      ['only a byte-order mark', '\uFEFF', null],
      ['plain', JSON.stringify({ full_conversation: 'We agreed.', turns: [turn] }), { full_conversation: 'We agreed.', turns: [turn] }],
      ['after a byte-order mark', '\uFEFF{"turns":[]}', { turns: [] }],
      ['with spaces and line breaks', ' {\n "turns" : [ ] }\n', { turns: [] }],
    ];
    for (const [name, text, expected] of cases) {
      native.files.set(file, text);
      expect(await nf.loadTranscript(slug), name).toEqual(expected);
      native.bridge.calls.length = 0;
      // Each pause notes how many reads were made by then.
      const pauses: number[] = [];
      const pause = async () => void pauses.push(native.bridge.calls.length);
      expect(await nf.loadTranscript(slug, pause), name).toEqual(expected);
      // One read; a pause once its bytes are in, another before parsing what is not empty.
      expect(pauses, name).toEqual(expected === null ? [1] : [1, 1]);
      expect(native.bridge.calls.length, name).toBe(1);
    }
    for (const bad of ['\n', '{"turns": [', 'null x']) {
      native.files.set(file, bad);
      await expect(nf.loadTranscript(slug, async () => {})).rejects.toBeInstanceOf(SyntaxError);
    }
    native.files.delete(file);
    await expect(nf.loadTranscript(slug, async () => {})).rejects.toMatch(/No such file/);
  });

  it('removes both recordings, stopping at the first failure', async () => {
    const mic = `${ROOT}/audio-recordings/mic-${slug}.wav`;
    const sys = `${ROOT}/audio-recordings/sys-${slug}.wav`;
    native.files.set(sys, 'x');
    await nf.removeSplitAudio(mic, sys);
    expect(native.files.has(sys)).toBe(true);
    expect(errors.mock.calls[0][0]).toBe('Unable to remove split audio files: ');
    native.files.set(mic, 'x');
    await nf.removeSplitAudio(mic, sys);
    expect(native.files.size).toBe(0);
  });
});
