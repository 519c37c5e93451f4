// The note page: a new note's recording, opening existing notes, the notes autosave and the chat.
import { describe, expect, it, vi } from 'vitest';
vi.mock('$app/navigation', async () => (await import('$lib/note/testing/pageSpies')).navigationMock());
vi.mock('svelte-sonner', async () => (await import('$lib/note/testing/pageSpies')).sonnerMock());

import { spies } from '$lib/note/testing/pageSpies';
import {
  audioEvent,
  cmds,
  consoleLines,
  FakeEditor,
  file,
  flush,
  h,
  install,
  messages,
  mic,
  native,
  note,
  page,
  processors,
  slug,
  streams,
  StubRecorder,
  sys,
  useNotePageHarness,
} from '$lib/note/testing/notePageHarness';
import { MEDIA_BASE, ROOT, RESOURCE } from '$lib/note/testing/fakeNative';
import { askedText, CHAT_ERROR_TEXT, NOTHING_RECORDED_SUMMARY, NOTHING_RECORDED_UNSAVED_PREFIX } from './notePage.svelte';
import { unprocessedNotes } from '$lib/note/data/noteFiles';
import { APPEND_FAILED_PREFIX, APPEND_TIMEOUT_MS, APPEND_TIMEOUT_TEXT, MAX_BATCH_BUFFERS } from './micQueue';
import { MICROPHONE_REFUSED, NO_MICROPHONE } from './micErrors';
import { IN_PROGRESS_TOAST } from '$lib/note/data/notesDb.svelte';
import { recordingStore, wavRecorderRef } from '$lib/note/data/recording.svelte';
import { LLM_IDLE_TIMEOUT_MS } from './llm';
import { stoppedRecording } from '$lib/shell/stoppedMessage.svelte';

useNotePageHarness();
const { invalidateAll, goto, toastError, toastInfo } = spies;

describe('a new note', () => {
  it('records, then transcribes, summarises, titles and finishes in order', async () => {
    const p = page(true);
    await p.mount();
    expect(recordingStore).toMatchObject({ isRunning: true, activeNoteSlug: slug, noteStatus: 'recording' });
    expect(cmds('reset_mic_permission', 'initialize_audio_file', 'start_dual_recording')).toEqual([
      'reset_mic_permission',
      'initialize_audio_file',
      'start_dual_recording',
    ]);
    expect(native.bridge.calls.find((c) => c.cmd === 'start_dual_recording')?.args).toEqual({ micFilepath: mic, sysFilepath: sys });
    expect(streams).toHaveLength(1);
    expect(StubRecorder.live).toBe(1);
    await flush();
    expect(native.files.get(file(`notes/${slug}_note.md`))).toBe('');

    processors[0].onaudioprocess!(audioEvent([1.0]));
    processors[0].onaudioprocess!(audioEvent([-0.5]));
    h.replies = [['## Summary', '\n- one'], ['  "Weekly sync"\n ']];
    await p.stopRecording();

    expect(native.bridge.calls.filter((c) => c.cmd === 'append_audio_data').map((c) => c.args)).toEqual([
      { filepath: mic, audioData: [0, 0, 128, 63] },
      { filepath: mic, audioData: [0, 0, 0, 191] },
    ]);
    expect(cmds('append_audio_data', 'stop_dual_recording', 'llm_destroy', 'transcribe_meeting', 'llm_initialize', 'llm_chat')).toEqual([
      'append_audio_data',
      'append_audio_data',
      'stop_dual_recording',
      'llm_destroy',
      'transcribe_meeting',
      'llm_initialize',
      'llm_chat',
      'llm_chat',
      'llm_destroy',
    ]);
    expect(native.bridge.calls.find((c) => c.cmd === 'transcribe_meeting')?.args).toEqual({
      modelPath: `${ROOT}/models/parakeet`,
      denoiseModelPath: `${RESOURCE}/assets/deepfilternet.onnx`,
      micAudioPath: mic,
      systemAudioPath: sys,
      audioOutputPath: `${ROOT}/audio-recordings/${slug}.wav`,
      transcriptionOutputPath: `${ROOT}/transcriptions/${slug}.json`,
      tmpOutputPath: `${ROOT}/audio-recordings`,
    });
    expect(native.bridge.calls.find((c) => c.cmd === 'llm_initialize')?.args).toEqual({ modelDir: `${ROOT}/models/qwen` });
    expect(messages()[0]).toContain('Full Transcription (User) & (Remote): Hello there.');
    expect(native.files.get(file(`notes/${slug}_summary.md`))).toBe('## Summary\n- one');
    expect((p.summaryEditor as FakeEditor).inserted).toEqual(['## Summary\n- one']);
    expect((p.summaryEditor as FakeEditor).editable).toBe(false);
    await flush();
    expect(native.rows[0].title).toBe('"Weekly sync"');
    expect(native.files.has(mic) || native.files.has(sys)).toBe(false);
    expect(recordingStore).toMatchObject({ isRunning: false, activeNoteSlug: null, noteStatus: 'completed', recordingElapsed: 0 });
    expect(p.isCompleted && p.aiPanelOpen).toBe(true);
    expect(p.leftTab).toBe('summary');
    expect(p.playerSrc).toBe(`${MEDIA_BASE}/${slug}.wav`);
    expect(invalidateAll).toHaveBeenCalledTimes(1);
    expect(StubRecorder.live).toBe(0);
    expect(streams[0].tracks[0].stopped).toBe(true);
    expect(toastError).not.toHaveBeenCalled();
  });

  it('stop waits for every microphone chunk before it ends the files', async () => {
    const answers: (() => void)[] = [];
    native.uninstall();
    install({ append_audio_data: () => new Promise<null>((r) => answers.push(() => r(null))) });
    const p = page(true);
    await p.mount();
    processors[0].onaudioprocess!(audioEvent([0.1]));
    processors[0].onaudioprocess!(audioEvent([0.2]));
    const stopping = p.stopRecording();
    await flush();
    // One chunk at a time, and no stop while one is outstanding.
    expect(cmds('append_audio_data', 'stop_dual_recording')).toEqual(['append_audio_data']);
    answers[0]();
    await flush();
    expect(cmds('append_audio_data', 'stop_dual_recording')).toEqual(['append_audio_data', 'append_audio_data']);
    answers[1]();
    await stopping;
    expect(cmds('append_audio_data', 'stop_dual_recording')).toEqual(['append_audio_data', 'append_audio_data', 'stop_dual_recording']);
  });

  it.each([
    ['no microphone', new DOMException('Requested device not found', 'NotFoundError'), NO_MICROPHONE],
    ['a refused microphone', new DOMException('Permission denied', 'NotAllowedError'), MICROPHONE_REFUSED],
  ])('%s: the page says so, and the note is finished as one where nothing was recorded', async (_, cause, said) => {
    h.micRefused = cause;
    const p = page(true);
    await p.mount();
    expect(consoleLines(2)).toContain('Failed to start capture:');
    expect(toastError).toHaveBeenCalledWith(said);
    expect(cmds('stop_dual_recording', 'transcribe_meeting', 'llm_chat')).toEqual(['stop_dual_recording']);
    expect(p.micCapture).toMatchObject({ context: null, stream: null, processor: null, microphone: null, micFilePath: mic });
    expect(recordingStore).toMatchObject({ isRunning: false, activeNoteSlug: null });
    expect(StubRecorder.live).toBe(0);
    expect(native.files.get(file(`notes/${slug}_summary.md`))).toBe(NOTHING_RECORDED_SUMMARY);
    expect(native.files.has(mic) || native.files.has(sys)).toBe(false);
    expect([p.summaryText, p.isCompleted]).toEqual([NOTHING_RECORDED_SUMMARY, true]);
    expect(await unprocessedNotes()).toEqual(new Set());

    // Its next opening shows it as finished: nothing is transcribed.
    await p.leave();
    const again = page(false);
    await again.mount();
    expect(again.summaryText).toBe(NOTHING_RECORDED_SUMMARY);
    expect(cmds('transcribe_meeting')).toEqual([]);
  });

  it('nothing recorded and a summary that cannot be saved: the recordings stay, the page says so until Try again saves it', async () => {
    h.micRefused = new DOMException('Requested device not found', 'NotFoundError');
    native.uninstall();
    install({
      stop_dual_recording: () => {
        native.failing.set('plugin:fs|write_text_file', 'No space left on device (os error 28)');
        return null;
      },
    });
    const p = page(true);
    await p.mount();
    await flush();
    // The start's own reason in a toast; the unsaved note on the page, where it stays.
    expect(toastError.mock.calls).toEqual([[NO_MICROPHONE]]);
    expect(p.processingFailure).toBe(`${NOTHING_RECORDED_UNSAVED_PREFIX}No space left on device (os error 28)`);
    expect(native.files.get(file(`notes/${slug}_summary.md`))).not.toBe(NOTHING_RECORDED_SUMMARY);
    expect([native.files.has(mic), native.files.has(sys)]).toEqual([true, true]);
    expect(cmds('plugin:fs|remove')).toEqual([]);
    expect(p.isCompleted).toBe(false);
    expect(recordingStore).toMatchObject({ isRunning: false, activeNoteSlug: null });
    expect(await unprocessedNotes()).toEqual(new Set([slug]));

    await p.retryProcessing();
    expect(p.processingFailure).toBe(`${NOTHING_RECORDED_UNSAVED_PREFIX}No space left on device (os error 28)`);
    native.failing.delete('plugin:fs|write_text_file');
    await p.retryProcessing();
    expect(p.processingFailure).toBeNull();
    expect(cmds('transcribe_meeting')).toEqual([]);
    expect(native.files.get(file(`notes/${slug}_summary.md`))).toBe(NOTHING_RECORDED_SUMMARY);
    expect(native.files.has(mic) || native.files.has(sys)).toBe(false);
    expect(p.isCompleted).toBe(true);
    expect(recordingStore).toMatchObject({ isRunning: false, activeNoteSlug: null, noteStatus: 'completed' });
  });

  it.each([
    ['its own note opened ends it', slug, false, true],
    ['a new meeting recorded ends that of another', 'c3'.repeat(32), true, true],
    ['another note opened keeps it', 'c3'.repeat(32), false, false],
  ])('the stopped recording\'s message: %s', async (_, stopped, newNote, ends) => {
    stoppedRecording.message = { slug: stopped, title: 'The recording of "Old" stopped' };
    const p = page(newNote);
    await p.mount();
    expect(stoppedRecording.message === null).toBe(ends);
    stoppedRecording.message = null;
  });

  it('a start while another note records is refused and opens that note', async () => {
    const other = 'a1'.repeat(32);
    Object.assign(recordingStore, { isRunning: true, activeNoteSlug: other, noteStatus: 'recording' });
    const p = page(true);
    await p.mount();
    await flush();
    expect(cmds('initialize_audio_file', 'start_dual_recording', 'plugin:fs|create')).toEqual([]);
    expect(toastInfo).toHaveBeenCalledWith(IN_PROGRESS_TOAST);
    expect(goto).toHaveBeenCalledWith(`/private/note?slug=${other}`);
    expect(recordingStore).toMatchObject({ isRunning: true, activeNoteSlug: other, noteStatus: 'recording' });
    expect(streams).toHaveLength(0);
    // Nor does the page's own Start button take over the running recording.
    await p.startRecording();
    expect(cmds('start_dual_recording')).toEqual([]);
  });

  it('takes the recording store before it awaits anything, and gives it back when left before the start', async () => {
    const p = page(true);
    const mounting = p.mount();
    // Synchronously: a New Note arriving now is refused and opens this note.
    expect(recordingStore).toMatchObject({ isRunning: true, activeNoteSlug: slug, noteStatus: 'recording' });
    await p.leave();
    await mounting;
    expect(cmds('initialize_audio_file', 'start_dual_recording')).toEqual([]);
    expect(recordingStore).toMatchObject({ isRunning: false, activeNoteSlug: null, recordingElapsed: 0 });
  });

  it('Stop and leaving the page together end the level recorder once', async () => {
    const p = page(true);
    await p.mount();
    await Promise.all([p.stopRecording(), p.leave()]);
    expect(consoleLines(0).filter((l: unknown) => l === '✓ WavRecorder cleaned up')).toHaveLength(1);
    expect(consoleLines(1)).not.toContain('Error cleaning WavRecorder:');
    expect(StubRecorder.live).toBe(0);
  });

  it('a page left while the microphone opens closes it and releases the level recorder', async () => {
    let open!: () => void;
    h.micGate = new Promise((r) => (open = r));
    const p = page(true);
    const mounting = p.mount();
    await flush();
    await p.leave();
    open();
    await mounting;
    expect(streams[0].tracks[0].stopped).toBe(true);
    expect(p.micCapture.context).toBeNull();
    expect(StubRecorder.live).toBe(0);
    expect(wavRecorderRef.value).toBeNull();
  });
});

describe('the microphone queue', () => {
  async function recording(appendAudio: () => unknown) {
    native.uninstall();
    install({ append_audio_data: appendAudio });
    const p = page(true);
    await p.mount();
    return p;
  }
  function expectFailedRecording(text: string) {
    expect(toastError).toHaveBeenCalledWith(text);
    expect(cmds('stop_dual_recording', 'transcribe_meeting')).toEqual(['stop_dual_recording']);
    expect(recordingStore).toMatchObject({ isRunning: false, activeNoteSlug: null });
    expect(native.files.has(mic) && native.files.has(sys)).toBe(true);
    expect(streams[0].tracks[0].stopped).toBe(true);
    expect(StubRecorder.live).toBe(0);
  }

  it('a failed append ends the recording as a failure; later buffers are not sent', async () => {
    const p = await recording(() => {
      throw 'No space left on device';
    });
    processors[0].onaudioprocess!(audioEvent([0.1]));
    processors[0].onaudioprocess!(audioEvent([0.2]));
    await flush();
    expect(consoleLines(2)).toContain('Error sending audio chunk:');
    expectFailedRecording(APPEND_FAILED_PREFIX + 'No space left on device');
    expect(cmds('append_audio_data')).toHaveLength(1);
    expect(p.micCapture.context).toBeNull();
  });

  it('a slow native side holds the recording up, never ends it: the waiting buffers follow in order, together', async () => {
    const answers: (() => void)[] = [];
    const p = await recording(() => new Promise<null>((r) => answers.push(() => r(null))));
    vi.useFakeTimers();
    // Fifty seconds of buffers while the first append hangs.
    const buffers = 50 * 24;
    for (let i = 0; i < buffers; i++) {
      processors[0].onaudioprocess!(audioEvent([i]));
      await vi.advanceTimersByTimeAsync(40);
    }
    expect(toastError).not.toHaveBeenCalled();
    expect(recordingStore.noteStatus).toBe('recording');
    expect(cmds('append_audio_data')).toHaveLength(1);
    vi.useRealTimers();
    const stopping = p.stopRecording();
    while (cmds('stop_dual_recording').length === 0) {
      answers.shift()?.();
      await flush();
    }
    await stopping;
    const sent = native.bridge.calls.filter((c) => c.cmd === 'append_audio_data').map((c) => (c.args as { audioData: number[] }).audioData);
    expect(Math.max(...sent.map((a) => a.length))).toBe(MAX_BATCH_BUFFERS * 4);
    const samples = new Float32Array(new Uint8Array(sent.flat()).buffer);
    expect(Array.from(samples)).toEqual(Array.from({ length: buffers }, (_, i) => i));
    expect(toastError).not.toHaveBeenCalled();
    expect(cmds('transcribe_meeting')).toEqual(['transcribe_meeting']);
  });

  it('an append that never answers cannot hang Stop: it times out and the recording ends as a failure', async () => {
    const p = await recording(() => new Promise(() => {}));
    vi.useFakeTimers();
    processors[0].onaudioprocess!(audioEvent([0.1]));
    let stopped = false;
    const stopping = p.stopRecording().then(() => (stopped = true));
    await vi.advanceTimersByTimeAsync(APPEND_TIMEOUT_MS - 1);
    expect(stopped).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await stopping;
    expectFailedRecording(APPEND_TIMEOUT_TEXT);
  });
});

describe('opening an existing note', () => {
  function seed(files: Record<string, string>) {
    for (const [rel, text] of Object.entries(files)) native.files.set(file(rel), text);
  }
  const chat = '[{"id":"1","role":"user","text":"q","createdAt":1}]';

  it('loads transcript, summary, notes and chat without saving them, and saves on leave', async () => {
    seed({
      [`transcriptions/${slug}.json`]: '{"full_conversation":"x","turns":[]}',
      [`notes/${slug}_summary.md`]: '# S',
      [`notes/${slug}_note.md`]: '<p>mine</p>',
      [`notes/${slug}_chat.json`]: chat,
    });
    const p = page(false);
    await p.mount();
    expect(p.transcript?.full_conversation).toBe('x');
    expect((p.summaryEditor as FakeEditor).inserted).toEqual(['# S']);
    expect((p.summaryEditor as FakeEditor).editable).toBe(false);
    expect(p.notesEditor?.getHTML()).toBe('<p>mine</p>');
    expect(p.chatMessages).toEqual(JSON.parse(chat));
    expect(p.isCompleted && p.aiPanelOpen).toBe(true);
    expect(cmds('plugin:fs|write_text_file')).toEqual([]);
    (p.notesEditor as FakeEditor).html = '<p>mine, more</p>';
    await p.leave();
    expect(native.files.get(file(`notes/${slug}_note.md`))).toBe('<p>mine, more</p>');
  });

  it('a missing summary stops the loading and the notes file is never overwritten', async () => {
    seed({ [`transcriptions/${slug}.json`]: '', [`notes/${slug}_note.md`]: '<p>keep</p>' });
    const p = page(false);
    await p.mount();
    expect(consoleLines(2)).toContain('Error initializing component:');
    expect(p.isCompleted).toBe(false);
    (p.notesEditor as FakeEditor).type('<p>typed</p>');
    await p.leave();
    await flush();
    expect(native.files.get(file(`notes/${slug}_note.md`))).toBe('<p>keep</p>');
  });

  it('a chat file that cannot be read does not fail the rejoining of a running recording', async () => {
    seed({ [`notes/${slug}_note.md`]: '<p>so far</p>', [`notes/${slug}_chat.json`]: '[{"id":' });
    Object.assign(recordingStore, { isRunning: true, activeNoteSlug: slug, noteStatus: 'recording' });
    const p = page(false);
    await p.mount();
    expect(consoleLines(2)).not.toContain('Error initializing component:');
    expect(streams).toHaveLength(1);
    expect(StubRecorder.live).toBe(1);
    native.files.delete(file(`notes/${slug}_chat.json`));
    await p.leave();
    const again = page(false);
    await again.mount();
    expect(consoleLines(2)).not.toContain('Error initializing component:');
    expect(streams).toHaveLength(2);
    await again.leave();
  });

  it('the page of a note being transcribed opens no microphone for level bars it does not show', async () => {
    seed({ [`notes/${slug}_note.md`]: '', [`notes/${slug}_chat.json`]: '' });
    Object.assign(recordingStore, { isRunning: true, activeNoteSlug: slug, noteStatus: 'transcribing' });
    const p = page(false);
    await p.mount();
    expect(StubRecorder.live).toBe(0);
    expect(streams).toHaveLength(0);
    await p.leave();
  });

  it('the note being recorded gets its notes, its saved chat and the microphone again', async () => {
    seed({ [`notes/${slug}_note.md`]: '<p>so far</p>', [`notes/${slug}_chat.json`]: chat });
    Object.assign(recordingStore, { isRunning: true, activeNoteSlug: slug, noteStatus: 'recording' });
    const p = page(false);
    await p.mount();
    expect(p.notesEditor?.getHTML()).toBe('<p>so far</p>');
    expect(p.chatMessages).toHaveLength(1);
    expect(p.micCapture.micFilePath).toBe(mic);
    expect(streams).toHaveLength(1);
    expect(StubRecorder.live).toBe(1);
    expect(p.isCompleted).toBe(false);
    await p.leave();
    expect(streams[0].tracks[0].stopped).toBe(true);
    expect(StubRecorder.live).toBe(0);
  });
});

describe('notes autosave', () => {
  it('saves once, 2 s after the last edit; leaving cancels the pending save', async () => {
    vi.useFakeTimers();
    native.files.set(file(`notes/${slug}_note.md`), '');
    native.files.set(file(`notes/${slug}_summary.md`), '');
    native.files.set(file(`notes/${slug}_chat.json`), '');
    native.files.set(file(`transcriptions/${slug}.json`), '');
    const p = page(false);
    await p.mount();
    const ed = p.notesEditor as FakeEditor;
    const writes = () => cmds('plugin:fs|write_text_file').length;
    ed.type('<p>a</p>');
    await vi.advanceTimersByTimeAsync(1500);
    ed.type('<p>ab</p>');
    await vi.advanceTimersByTimeAsync(1999);
    expect(writes()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(writes()).toBe(1);
    expect(native.files.get(file(`notes/${slug}_note.md`))).toBe('<p>ab</p>');
    expect(consoleLines(0)).toContain('Content saved!');
    ed.type('<p>abc</p>');
    await p.leave();
    await vi.advanceTimersByTimeAsync(5000);
    expect(writes()).toBe(2);
    expect(ed.handlers.size).toBe(0);
  });
});

describe('chat', () => {
  async function finishedPage() {
    for (const rel of [`notes/${slug}_note.md`, `notes/${slug}_summary.md`, `notes/${slug}_chat.json`]) native.files.set(file(rel), '');
    native.files.set(file(`transcriptions/${slug}.json`), '{"full_conversation":"We agreed.","turns":[]}');
    const p = page(false);
    await p.mount();
    return p;
  }

  it('a blank question does nothing', async () => {
    const p = await finishedPage();
    p.question = ' \n ';
    await p.askQuestion();
    expect(p.chatMessages).toEqual([]);
    expect(p.question).toBe(' \n ');
    expect(cmds('llm_initialize')).toEqual([]);
  });

  it('answers from the streamed chunks and saves the whole chat', async () => {
    const p = await finishedPage();
    expect(p.question).toBe('Whats the conclusion of this meeting?');
    h.replies = [['Ship ', 'it.']];
    p.question = ' why? ';
    const asking = p.askQuestion();
    expect(p.chatBusy).toBe(true);
    expect(p.question).toBe('');
    await asking;
    expect(messages()).toEqual(['Meeting Transcript:\n      We agreed.\n      ---\n      Question:  why? \n    ']);
    expect(p.chatMessages.map((m) => [m.role, m.text])).toEqual([
      ['user', ' why? '],
      ['assistant', 'Ship it.'],
    ]);
    expect(p.chatMessages[0].id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(JSON.parse(native.files.get(file(`notes/${slug}_chat.json`))!)).toEqual(p.chatMessages);
    expect(p.chatBusy).toBe(false);
  });

  it('keeps messages another page of the note saved meanwhile', async () => {
    const p = await finishedPage();
    const other = { id: 'x1', role: 'user', text: 'from the other page', createdAt: 1 };
    native.files.set(file(`notes/${slug}_chat.json`), JSON.stringify([other]));
    h.replies = [['ok']];
    await p.askQuestion();
    const saved = JSON.parse(native.files.get(file(`notes/${slug}_chat.json`))!);
    expect(saved.map((m: { text: string }) => m.text)).toEqual(['from the other page', 'Whats the conclusion of this meeting?', 'ok']);
    expect(p.chatMessages).toEqual(saved);
  });

  it.each([
    ['the model is not loaded', { llm_chat: 'LLM not initialized' }, 'The language model is not loaded.'],
    [
      'the model cannot be loaded',
      { llm_initialize: 'Failed to load model', llm_chat: 'LLM not initialized' },
      'The language model could not be loaded (Failed to load model).',
    ],
    ['the reply fails', { llm_chat: 'Generation error: boom' }, 'The language model stopped with an error (boom).'],
  ])('a failed answer says why (%s) beside its message, which alone reaches the file', async (_, failures, why) => {
    const p = await finishedPage();
    for (const [cmd, text] of Object.entries(failures)) native.failing.set(cmd, text);
    await p.askQuestion();
    expect(p.chatMessages.map((m) => [m.text, m.reason])).toEqual([
      ['Whats the conclusion of this meeting?', undefined],
      [CHAT_ERROR_TEXT, why],
    ]);
    expect(native.files.get(file(`notes/${slug}_chat.json`))).toBe('');
    expect(p.chatBusy).toBe(false);
    // The next answer saves the whole list: the failed one as its message, without the reason.
    native.failing.clear();
    h.replies = [['ok']];
    p.question = 'Again?';
    await p.askQuestion();
    const saved = JSON.parse(native.files.get(file(`notes/${slug}_chat.json`))!);
    expect(saved.map((m: object) => Object.keys(m))).toEqual(Array(4).fill(['id', 'role', 'text', 'createdAt']));
    expect(saved.map((m: { text: string }) => m.text)).toEqual([
      'Whats the conclusion of this meeting?',
      CHAT_ERROR_TEXT,
      'Again?',
      'ok',
    ]);
  });

  it('a question ends at its last character: line breaks an Enter left after it are not kept', async () => {
    expect(['why?\n', 'why?\r\n\n', ' why? ', 'a\nb', 'a\n '].map(askedText)).toEqual(['why?', 'why?', ' why? ', 'a\nb', 'a\n ']);
    const p = await finishedPage();
    h.replies = [['ok']];
    p.question = 'Who decides?\n';
    await p.askQuestion();
    expect(p.chatMessages[0].text).toBe('Who decides?');
    expect(messages()[0]).toContain('Question: Who decides?\n    ');
    expect(JSON.parse(native.files.get(file(`notes/${slug}_chat.json`))!)[0].text).toBe('Who decides?');
  });

  it('a meeting too long for the context is asked about through its summary and the passages that fit', async () => {
    const turns = Array.from({ length: 400 }, (_, i) => ({
      speaker: i % 2 ? 'Remote' : 'User',
      start_time: i * 30,
      end_time: i * 30 + 25,
      text: i === 123 ? 'The budget for the warehouse is nine thousand.' : `Filler talk number ${i} about nothing much at all today.`,
      sentences: [],
    }));
    const transcript = { full_conversation: turns.map((t) => t.text).join(' '), turns };
    for (const rel of [`notes/${slug}_note.md`, `notes/${slug}_chat.json`]) native.files.set(file(rel), '');
    native.files.set(file(`notes/${slug}_summary.md`), '# Weekly\n- budget agreed');
    native.files.set(file(`transcriptions/${slug}.json`), JSON.stringify(transcript));
    const p = page(false);
    await p.mount();
    h.replies = [['Nine thousand.']];
    p.question = 'What is the warehouse budget?';
    await p.askQuestion();
    const sent = messages()[0];
    expect(sent.startsWith('Meeting Summary:\n      # Weekly\n- budget agreed\n      ---\nMeeting Transcript, in part: the meeting lasted 3:19:55 and only these stretches')).toBe(true);
    expect(sent).toContain('[1:01:30] The budget for the warehouse is nine thousand.');
    expect(sent).toContain('[3:19:30] Filler talk number 399');
    expect(sent.endsWith('      ---\n      Question: What is the warehouse budget?\n    ')).toBe(true);
    // It fits the fake's count: a reply of max_new_tokens still fits behind it.
    expect(20 + Math.ceil(sent.length / 4) + 512).toBeLessThan(4096);
    expect(p.chatMessages.map((m) => m.text)).toEqual(['What is the warehouse budget?', 'Nine thousand.']);
  });

  it('a question asked during the title waits for the run and never takes its chunks', async () => {
    const p = page(true);
    await p.mount();
    let releaseTitle!: () => void;
    const titleHeld = new Promise<void>((r) => (releaseTitle = r));
    let chats = 0;
    h.chatGate = async () => {
      if (++chats === 2) await titleHeld;
    };
    h.replies = [['sum'], ['Tit', 'le'], ['Answer']];
    const stopping = p.stopRecording();
    await flush();
    expect(recordingStore.noteStatus).toBe('completed');
    const asking = p.askQuestion();
    await flush();
    expect(cmds('llm_chat')).toHaveLength(2);
    releaseTitle();
    await Promise.all([stopping, asking]);
    await flush();
    expect(cmds('llm_destroy', 'llm_initialize', 'llm_chat')).toEqual([
      'llm_destroy',
      'llm_initialize',
      'llm_chat',
      'llm_chat',
      'llm_destroy',
      'llm_initialize',
      'llm_chat',
    ]);
    expect(native.rows[0].title).toBe('Title');
    expect(p.chatMessages.at(-1)?.text).toBe('Answer');
  });

  it('unloads the model 30 s after the last answer, unless a question or the page ends it first', async () => {
    const p = await finishedPage();
    vi.useFakeTimers();
    const destroys = () => cmds('llm_destroy').length;
    await p.askQuestion();
    p.question = 'again';
    await vi.advanceTimersByTimeAsync(LLM_IDLE_TIMEOUT_MS - 1000);
    await p.askQuestion();
    await vi.advanceTimersByTimeAsync(LLM_IDLE_TIMEOUT_MS - 1);
    expect(destroys()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(destroys()).toBe(1);
    expect(consoleLines(0)).toContain('LLM destroyed after idle timeout');
    expect(p.llmIdleTimer).toBeNull();

    p.question = 'third';
    await p.askQuestion();
    await p.leave();
    await vi.advanceTimersByTimeAsync(2 * LLM_IDLE_TIMEOUT_MS);
    expect(destroys()).toBe(1);
  });

  it('arms no unload while a recording is processed', async () => {
    const p = await finishedPage();
    recordingStore.noteStatus = 'transcribing';
    await p.askQuestion();
    expect(consoleLines(0)).toContain('step 2: cleared previous timeout');
    expect(consoleLines(0)).not.toContain('step 3: setting new timeout for LLM destroy');
    expect(p.llmIdleTimer).toBeNull();
  });
});
