// The note page's unit-test bench: the fake native side with its default answers, editors and
// media stand-ins, and the helpers the page's test files share. Each test file mocks the
// navigation and toasts through pageSpies.ts and calls useNotePageHarness() once.
import { afterEach, beforeEach, vi } from 'vitest';
import { installFakeNative, ROOT, type FakeNative } from '$lib/note/testing/fakeNative';
import type { FakeHandler } from '$lib/desktop/fake';
import type { NoteEditorInstance } from '$lib/note/page/editorHandle';
import { NotePageState } from '$lib/note/page/notePage.svelte';
import { recordingStore, setLevelRecorderFactory, wavRecorderRef, type LevelSource } from '$lib/note/data/recording.svelte';
import type { NoteRecord } from '$lib/note/data/notesDb.svelte';
import { spies } from './pageSpies';

export const slug = 'c0'.repeat(32);
export const note: NoteRecord = {
  id: 1,
  title: 'New Meeting Note #1',
  datetime: '2025-03-05 07:05:09',
  category: 'default',
  slug,
  json_data: null,
  created_at: '',
};
export const mic = `${ROOT}/audio-recordings/mic-${slug}.wav`;
export const sys = `${ROOT}/audio-recordings/sys-${slug}.wav`;
export const file = (rel: string) => `${ROOT}/${rel}`;

export class FakeEditor implements NoteEditorInstance {
  html = '';
  editable = true;
  handlers = new Set<(p: { editor: NoteEditorInstance }) => void>();
  inserted: string[] = [];
  getHTML = () => this.html;
  commands = {
    insertContent: (v: string) => {
      this.inserted.push(v);
      this.html += v;
      return true;
    },
  };
  setEditable(e: boolean) {
    this.editable = e;
  }
  on(_: 'update', fn: (p: { editor: NoteEditorInstance }) => void) {
    this.handlers.add(fn);
  }
  off(_: 'update', fn: (p: { editor: NoteEditorInstance }) => void) {
    this.handlers.delete(fn);
  }
  type(html: string) {
    this.html = html;
    this.handlers.forEach((h) => h({ editor: this }));
  }
}

// Media stand-ins: a stream whose tracks report being stopped, a context that records its graph.
class FakeTrack {
  stopped = false;
  stop() {
    this.stopped = true;
  }
}
export const streams: { tracks: FakeTrack[] }[] = [];
export const processors: { onaudioprocess: ((e: unknown) => void) | null }[] = [];
class FakeAudioContext {
  destination = {};
  closed = false;
  constructor(public options: { sampleRate: number }) {}
  createMediaStreamSource() {
    return { connect() {}, disconnect() {} };
  }
  createScriptProcessor() {
    const p = { onaudioprocess: null, connect() {}, disconnect() {} };
    processors.push(p);
    return p;
  }
  async close() {
    this.closed = true;
  }
}
export const audioEvent = (samples: number[]) => ({ inputBuffer: { getChannelData: () => new Float32Array(samples) } });

export class StubRecorder implements LevelSource {
  static live = 0;
  recording = false;
  async begin() {
    StubRecorder.live++;
  }
  async record() {
    this.recording = true;
  }
  async end() {
    StubRecorder.live--;
    this.recording = false;
  }
  getFrequencies() {
    return { values: [0] };
  }
}

export let native: FakeNative;
/** What the tests change between steps: the model's next replies and the gates of slow calls. */
export const h: {
  replies: string[][];
  chatGate: (() => Promise<void>) | null;
  micGate: Promise<void>;
  micRefused: DOMException | null;
} = { replies: [], chatGate: null, micGate: Promise.resolve(), micRefused: null };
let logSpies: ReturnType<typeof vi.spyOn>[];
export const messages = () => native.bridge.calls.filter((c) => c.cmd === 'llm_chat').map((c) => (c.args as { message: string }).message);
export const cmds = (...names: string[]) => native.log().filter((c) => names.includes(c));
export const consoleLines = (i: number) => logSpies[i].mock.calls.map((c: unknown[]) => c[0]);

export function install(extra: Record<string, FakeHandler> = {}) {
  native = installFakeNative({
    reset_mic_permission: () => null,
    initialize_audio_file: () => null,
    start_dual_recording: () => {
      native.files.set(mic, 'mic');
      native.files.set(sys, 'sys');
      return null;
    },
    append_audio_data: () => null,
    stop_dual_recording: () => null,
    transcribe_meeting: () => ({ full_conversation: 'Hello there.', turns: [] }),
    llm_initialize: () => 'Model loaded successfully',
    llm_destroy: () => 'LLM model unloaded successfully',
    llm_reset: () => 'Conversation history cleared',
    // About four characters a token, as a small model's tokenizer would have it.
    llm_count_tokens: (a) => ({
      tokens: (a as { texts: string[] }).texts.map((t) => 20 + Math.ceil(t.length / 4)),
      context: 4096,
      max_new_tokens: 512,
    }),
    llm_chat: async () => {
      const pieces = h.replies.shift() ?? [];
      if (h.chatGate) await h.chatGate();
      for (const text of pieces) native.bridge.emitNative('llm-chunk', { text });
      return null;
    },
    ...extra,
  });
  for (const d of ['', 'notes', 'transcriptions', 'audio-recordings', 'models']) native.dirs.add(file(d).replace(/\/$/, ''));
  native.rows.push({ ...note });
}

/** Registers the fresh state of every test: store, fakes, console spies. */
export function useNotePageHarness(): void {
beforeEach(() => {
  h.replies = [];
  h.chatGate = null;
  h.micGate = Promise.resolve();
  h.micRefused = null;
  streams.length = 0;
  processors.length = 0;
  StubRecorder.live = 0;
  Object.assign(recordingStore, { isRunning: false, activeNoteSlug: null, noteStatus: 'idle', recordingStartTime: null, recordingElapsed: 0 });
  wavRecorderRef.value = null;
  setLevelRecorderFactory(() => new StubRecorder());
  vi.stubGlobal('AudioContext', FakeAudioContext);
  Object.defineProperty(navigator, 'mediaDevices', {
    configurable: true,
    value: {
      getUserMedia: async () => {
        await h.micGate;
        if (h.micRefused) throw h.micRefused;
        const s = { tracks: [new FakeTrack()] };
        streams.push(s);
        return { getTracks: () => s.tracks };
      },
    },
  });
  for (const spy of Object.values(spies)) spy.mockClear();
  logSpies = (['log', 'warn', 'error'] as const).map((k) => vi.spyOn(console, k).mockImplementation(() => {}));
  install();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  logSpies.forEach((s) => s.mockRestore());
  native.uninstall();
});
}

export function page(newNote: boolean, record: NoteRecord = note) {
  const p = new NotePageState(record, newNote);
  p.notesEditor = new FakeEditor();
  p.summaryEditor = new FakeEditor();
  p.settle = async () => {};
  p.pause = async () => {};
  return p;
}

export async function flush() {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
}
