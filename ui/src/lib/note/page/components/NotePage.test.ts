import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, tick, unmount } from 'svelte';
import { installFakeNative, ROOT, type FakeNative } from '$lib/note/testing/fakeNative';

// Whole pages mounted in jsdom: on a loaded machine one test can take several seconds.
vi.setConfig({ testTimeout: 30_000 });

vi.mock('$app/navigation', () => ({ goto: vi.fn(async () => {}), invalidateAll: vi.fn(async () => {}) }));
vi.mock('wavesurfer.js', () => ({
  default: { create: () => ({ on() {}, destroy() {}, playPause() {}, setPlaybackRate() {}, getMediaElement: () => null, getWrapper: () => document.createElement('div') }) },
}));

import { Editor } from '@tiptap/core';
import NotePage from './NotePage.svelte';
import { recordingStore, setLevelRecorderFactory } from '$lib/note/data/recording.svelte';
import type { NoteRecord } from '$lib/note/data/notesDb.svelte';

const slug = 'e5'.repeat(32);
const note: NoteRecord = { id: 1, title: 'Sync', datetime: '2025-03-05 07:05:09', category: 'default', slug, json_data: null, created_at: '' };
let native: FakeNative;
let component: ReturnType<typeof mount> | null = null;
let target: HTMLElement;
let spies: ReturnType<typeof vi.spyOn>[];

// jsdom lays nothing out; the editor measures ranges when it scrolls to the cursor.
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

beforeEach(() => {
  native = installFakeNative({ llm_destroy: () => null });
  for (const d of ['', '/notes', '/transcriptions', '/audio-recordings']) native.dirs.add(ROOT + d);
  native.rows.push({ ...note });
  setLevelRecorderFactory(() => ({ recording: false, begin: async () => {}, record: async () => {}, end: async () => {}, getFrequencies: () => ({ values: [0] }) }));
  vi.stubGlobal(
    'AudioContext',
    class {
      destination = {};
      createMediaStreamSource = () => ({ connect() {}, disconnect() {} });
      createScriptProcessor = () => ({ connect() {}, disconnect() {} });
      close = async () => {};
    },
  );
  Object.defineProperty(navigator, 'mediaDevices', {
    configurable: true,
    value: { getUserMedia: async () => ({ getTracks: () => [] }) },
  });
  spies = (['log', 'warn', 'error'] as const).map((k) => vi.spyOn(console, k).mockImplementation(() => {}));
  target = document.createElement('div');
  document.body.append(target);
});

afterEach(async () => {
  if (component) await unmount(component);
  component = null;
  target.remove();
  vi.unstubAllGlobals();
  spies.forEach((s) => s.mockRestore());
  native.uninstall();
});

// The page opens a saved note in steps, each after a frame.
async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
  for (let i = 0; i < 8; i++) await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
  await tick();
}

const text = () => target.textContent ?? '';
const tabs = () => [...target.querySelectorAll('[role="tab"]')].map((t) => t.textContent?.trim());
const button = (name: string) => [...target.querySelectorAll('button')].find((b) => b.textContent?.includes(name));

describe('note page view', () => {
  it('the recording view: level bars and elapsed time, Stop and Ask my AI; the panel opens and closes', async () => {
    Object.assign(recordingStore, { isRunning: true, activeNoteSlug: slug, noteStatus: 'recording', recordingElapsed: 65 });
    native.files.set(`${ROOT}/notes/${slug}_note.md`, '');
    native.files.set(`${ROOT}/notes/${slug}_chat.json`, '');
    component = mount(NotePage, { target, props: { note, newNote: false } });
    await settle();
    expect(tabs()).toEqual([]);
    expect(target.querySelector('[data-testid="elapsed"]')?.textContent).toBe('1:05');
    expect(button('Stop Recording')).toBeDefined();
    expect(button('Ask my AI')?.querySelector('.lucide-x')).toBeNull();

    button('Ask my AI')!.click();
    await settle();
    expect(tabs()).toEqual(['Notes', 'Gpt']);
    expect(target.querySelector('[data-testid="chat-input"]')).not.toBeNull();
    expect(button('Ask my AI')?.querySelector('.lucide-x')).not.toBeNull();

    recordingStore.noteStatus = 'transcribing';
    await settle();
    expect(button('Stop Recording')).toBeUndefined();
    expect(text()).toContain('Transcribing...');
    expect(button('Send')?.disabled ?? (target.querySelector('[aria-label="Send"]') as HTMLButtonElement).disabled).toBe(true);

    button('Ask my AI')!.click();
    await settle();
    expect(tabs()).toEqual([]);
    expect(target.querySelector('[data-testid="ai-panel"]')).toBeNull();
  });

  it('a saved note left while it opens in steps: no editor made, nothing written or left open', async () => {
    Object.assign(recordingStore, { isRunning: false, activeNoteSlug: null, noteStatus: 'completed' });
    native.files.set(`${ROOT}/transcriptions/${slug}.json`, '{"full_conversation":"x","turns":[]}');
    for (const f of ['summary.md', 'note.md', 'chat.json']) native.files.set(`${ROOT}/notes/${slug}_${f}`, '');
    const placed = vi.spyOn(Editor.prototype, 'mount');
    component = mount(NotePage, { target, props: { note, newNote: false } });
    flushSync(); // mounted: its steps are queued
    await unmount(component);
    component = null;
    await settle();
    expect(placed).not.toHaveBeenCalled();
    expect(native.bridge.calls.map((c) => c.cmd)).not.toContain('plugin:fs|write_text_file');
    placed.mockRestore();
  });

  it('the finished view: both tab pairs, the transcript cards, and no chat input on the transcript', async () => {
    Object.assign(recordingStore, { isRunning: false, activeNoteSlug: null, noteStatus: 'completed' });
    const turns = [
      { speaker: 'User', start_time: 12, end_time: 15.25, text: 'One. Two.', sentences: [{ text: 'One.' }, { text: 'Two.' }] },
      { speaker: 'Remote', start_time: 61.5, end_time: 70, text: '<b>hi</b>', sentences: [{ text: '<b>hi</b>' }] },
    ];
    native.files.set(`${ROOT}/transcriptions/${slug}.json`, JSON.stringify({ full_conversation: 'x', turns }));
    native.files.set(`${ROOT}/notes/${slug}_summary.md`, '# Summary');
    native.files.set(`${ROOT}/notes/${slug}_note.md`, '<p>mine <b>bold</b></p><script>window.__ran = 1</script><p onclick="x()">z</p>');
    native.files.set(`${ROOT}/notes/${slug}_chat.json`, '[{"id":"1","role":"assistant","text":"**bold** <i>x</i>","createdAt":1}]');
    component = mount(NotePage, { target, props: { note, newNote: false } });
    await settle();
    expect(tabs()).toEqual(['Summary', 'Notes', 'Gpt', 'Transcript']);
    expect(target.querySelector('[role="tab"][data-state="active"]')?.textContent?.trim()).toBe('Summary');
    expect(button('Ask my AI')).toBeUndefined();
    // Files reach the editors only through the editor's parser: markdown becomes nodes, and
    // nothing outside the editor's schema (scripts, handlers) survives.
    const editors = target.querySelectorAll('.tiptap');
    expect(editors[1].querySelector('h1')?.textContent).toBe('Summary');
    expect(editors[1].getAttribute('contenteditable')).toBe('false');
    expect(editors[0].querySelector('b')?.textContent).toBe('bold');
    expect(target.querySelector('script, [onclick]')).toBeNull();
    expect((window as unknown as { __ran?: number }).__ran).toBeUndefined();
    // Model text is shown as text, markup and all.
    const chat = target.querySelector('[data-testid="chat-list"]')!;
    expect(chat.textContent).toContain('**bold** <i>x</i>');
    expect(chat.querySelector('i')).toBeNull();

    const transcriptTab = [...target.querySelectorAll<HTMLElement>('[role="tab"]')].find((t) => t.textContent?.includes('Transcript'))!;
    transcriptTab.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, button: 0, pointerType: 'mouse' }));
    transcriptTab.click();
    await settle();
    expect(target.querySelector('[data-testid="chat-input"]')).toBeNull();
    const cards = target.querySelector('[data-testid="transcript"]')!;
    expect(cards.textContent).toContain('0:12 - 0:15');
    expect(cards.textContent).toContain('(3.3s)');
    expect(cards.textContent).toContain('1:01 - 1:10');
    expect(cards.textContent).toContain('One.');
    expect(cards.querySelector('b')).toBeNull();

    // Leaving saves the notes from the editor, although the editors are destroyed first.
    const html = target.querySelectorAll('.tiptap')[0].innerHTML;
    await unmount(component!);
    component = null;
    await settle();
    expect(native.files.get(`${ROOT}/notes/${slug}_note.md`)).toBe('<p>mine <b>bold</b></p><p>z</p>');
    expect(html).toContain('<b>bold</b>');
  });

  it('a summary that failed: transcript and player shown, the reason in words and Try again', async () => {
    Object.assign(recordingStore, { isRunning: false, activeNoteSlug: null, noteStatus: 'idle' });
    const turns = [{ speaker: 'User', start_time: 1, end_time: 3, text: 'We ship Friday.', sentences: [{ text: 'We ship Friday.' }] }];
    let loads = 0;
    const chat = async (a: unknown) => {
      const text = (a as { message: string }).message.startsWith('Based on') ? 'Ship day' : '# Plan';
      native.bridge.emitNative('llm-chunk', { text });
      return null;
    };
    native.uninstall();
    native = installFakeNative({
      llm_destroy: () => null,
      llm_initialize: () => {
        if (++loads === 1) throw 'Failed to load model';
        return 'Model loaded successfully';
      },
      llm_count_tokens: (a) => ({ tokens: (a as { texts: string[] }).texts.map(() => 50), context: 4096, max_new_tokens: 512 }),
      llm_chat: (a) => (loads === 1 ? Promise.reject('LLM not initialized') : chat(a)),
    });
    for (const d of ['', '/notes', '/transcriptions', '/audio-recordings']) native.dirs.add(ROOT + d);
    native.files.set(`${ROOT}/transcriptions/${slug}.json`, JSON.stringify({ full_conversation: 'We ship Friday.', turns }));
    for (const f of ['summary.md', 'note.md', 'chat.json']) native.files.set(`${ROOT}/notes/${slug}_${f}`, '');
    native.files.set(`${ROOT}/audio-recordings/mic-${slug}.wav`, 'm');
    native.files.set(`${ROOT}/audio-recordings/sys-${slug}.wav`, 's');
    native.rows.push({ ...note });
    component = mount(NotePage, { target, props: { note, newNote: false } });
    await settle();
    await settle();
    expect(tabs()).toEqual(['Summary', 'Notes', 'Gpt', 'Transcript']);
    const failure = target.querySelector('[data-testid="summary-failure"]');
    expect(failure?.textContent).toContain('The summary could not be written: the language model could not be loaded (Failed to load model).');
    // The empty summary's editor is kept out of view under the notice.
    expect(target.querySelectorAll('.tiptap')[1].closest('.hidden')).not.toBeNull();
    // The player of the joined recording is there beside the failure.
    expect(target.querySelector('[data-testid="bottom-bar"] [data-testid="waveform"]')).not.toBeNull();
    button('Try again')!.click();
    await settle();
    await settle();
    expect(target.querySelector('[data-testid="summary-failure"]')).toBeNull();
    expect(target.querySelectorAll('.tiptap')[1].querySelector('h1')?.textContent).toBe('Plan');
    expect(target.querySelectorAll('.tiptap')[1].closest('.hidden')).toBeNull();
    expect(native.files.get(`${ROOT}/notes/${slug}_summary.md`)).toBe('# Plan');
  });

  it('an emptied title shows the saved one again and is not saved', async () => {
    Object.assign(recordingStore, { isRunning: true, activeNoteSlug: slug, noteStatus: 'recording' });
    native.files.set(`${ROOT}/notes/${slug}_note.md`, '');
    native.files.set(`${ROOT}/notes/${slug}_chat.json`, '');
    component = mount(NotePage, { target, props: { note, newNote: false } });
    await settle();
    const input = target.querySelector<HTMLInputElement>('input[aria-label="Note title"]')!;
    expect(input.value).toBe('Sync');
    input.value = '   ';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new FocusEvent('blur'));
    await settle();
    expect(input.value).toBe('Sync');
    expect(native.executed.some((q) => q.startsWith('UPDATE'))).toBe(false);
    input.value = ' Planning ';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new FocusEvent('blur'));
    await settle();
    expect(native.rows[0].title).toBe('Planning');
  });
});
