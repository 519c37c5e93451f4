// The processing of a note's recordings: failures, meetings without speech, long meetings summarised in parts.
import { describe, expect, it, vi } from 'vitest';
vi.mock('$app/navigation', async () => (await import('$lib/note/testing/pageSpies')).navigationMock());
vi.mock('svelte-sonner', async () => (await import('$lib/note/testing/pageSpies')).sonnerMock());

import { spies } from '$lib/note/testing/pageSpies';
import {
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
  slug,
  sys,
  useNotePageHarness,
} from '$lib/note/testing/notePageHarness';
import { MEDIA_BASE } from '$lib/note/testing/fakeNative';
import {
  EMPTY_SUMMARY_TEXT,
  NO_SPEECH_SUMMARY,
  PROCESSING_FAILED_PREFIX,
  SUMMARY_FAILED_PREFIX,
  UNREADABLE_RECORDING_SUMMARY,
} from './processing';
import { recordingStore } from '$lib/note/data/recording.svelte';
import { TITLE_PROMPT } from './prompts';

useNotePageHarness();
const { toastError } = spies;

describe('a failed processing run', () => {
  it.each([
    ['stop_dual_recording', 'No active recording found for file: x', 'Error finalizing recording:', 'toast'],
    ['transcribe_meeting', 'Model file not found: /x/models/parakeet', 'Error during transcription:', 'page'],
    ['llm_destroy', 'boom', 'Error during transcription:', 'page'],
  ])('%s failing leaves the app usable and the recordings on disk', async (cmd, text, line, told) => {
    const p = page(true);
    await p.mount();
    native.failing.set(cmd, text);
    await p.stopRecording();
    expect(consoleLines(2)).toContain(line);
    expect(recordingStore).toMatchObject({ isRunning: false, activeNoteSlug: null, noteStatus: 'idle' });
    if (told === 'toast') expect(toastError).toHaveBeenCalledWith(text);
    else expect([p.processingFailure, toastError.mock.calls]).toEqual([PROCESSING_FAILED_PREFIX + text, []]);
    expect(native.files.has(mic) && native.files.has(sys)).toBe(true);
    expect(cmds('llm_chat')).toEqual([]);
  });

  it('a summary that cannot be saved: titled and unloaded; the transcript and player are shown with the failure', async () => {
    const p = page(true);
    await p.mount();
    native.failing.set('plugin:fs|write_text_file', 'disk full');
    h.replies = [['sum'], ['Title']];
    await p.stopRecording();
    await flush();
    expect(consoleLines(2)).toContain('Failed to summarize');
    expect(native.rows[0].title).toBe('Title');
    expect(recordingStore).toMatchObject({ isRunning: false, activeNoteSlug: null, noteStatus: 'idle' });
    expect(p.summaryFailure).toBe('The summary could not be saved: disk full');
    expect(toastError).not.toHaveBeenCalled();
    expect(p.isCompleted && p.aiPanelOpen).toBe(true);
    expect(p.playerSrc).toBe(`${MEDIA_BASE}/${slug}.wav`);
    expect(native.files.has(mic) && native.files.has(sys)).toBe(true);
  });

  it.each([
    [
      'a failing reply',
      'Generation error: out of memory',
      ['x'],
      `${SUMMARY_FAILED_PREFIX}the language model stopped with an error (out of memory).`,
    ],
    ['a blank reply', null, [' \n'], `${SUMMARY_FAILED_PREFIX}the language model gave an empty summary.`],
  ])('%s: the failure stays on the page in words, nothing blank is saved and the recordings stay', async (_, failure, reply, words) => {
    const p = page(true);
    await p.mount();
    native.files.set(file(`notes/${slug}_summary.md`), '');
    if (failure) {
      native.uninstall();
      install({
        llm_chat: () => {
          throw failure;
        },
      });
      native.files.set(mic, 'mic');
      native.files.set(sys, 'sys');
    }
    h.replies = [reply, ['Title']];
    await p.stopRecording();
    await flush();
    expect(p.summaryFailure).toBe(words);
    expect(toastError).not.toHaveBeenCalled();
    expect(native.files.get(file(`notes/${slug}_summary.md`)) ?? '').toBe('');
    expect(p.isCompleted).toBe(true);
    expect(recordingStore.noteStatus).toBe('idle');
    expect(p.transcript?.full_conversation).toBe('Hello there.');
    expect(native.files.has(mic) && native.files.has(sys)).toBe(true);
    expect(EMPTY_SUMMARY_TEXT).toBe('The language model gave an empty summary.');
  });

  it('Try again makes the summary from the transcript it has, without transcribing again', async () => {
    const p = page(true);
    await p.mount();
    h.replies = [[' '], ['T1']];
    await p.stopRecording();
    await flush();
    expect(p.summaryFailure).not.toBeNull();
    h.replies = [['# Second try'], ['Second']];
    await p.retrySummary();
    await flush();
    expect(cmds('transcribe_meeting')).toHaveLength(1);
    expect(p.summaryFailure).toBeNull();
    expect(native.files.get(file(`notes/${slug}_summary.md`))).toBe('# Second try');
    expect(native.rows[0].title).toBe('Second');
    expect(native.files.has(mic) || native.files.has(sys)).toBe(false);
    expect(recordingStore).toMatchObject({ isRunning: false, activeNoteSlug: null, noteStatus: 'completed' });
  });

  it('leaving the page during the transcription still saves the summary and the title', async () => {
    let transcribed!: () => void;
    const gate = new Promise<void>((r) => (transcribed = r));
    native.uninstall();
    install({
      transcribe_meeting: async () => {
        await gate;
        return { full_conversation: 'x', turns: [] };
      },
    });
    const p = page(true);
    await p.mount();
    h.replies = [['# S'], ['T']];
    const stopping = p.stopRecording();
    await flush();
    await p.leave();
    // A destroyed editor refuses every command.
    (p.summaryEditor as FakeEditor).commands.insertContent = () => {
      throw new Error('editor destroyed');
    };
    p.summaryEditor!.setEditable = () => {
      throw new Error('editor destroyed');
    };
    transcribed();
    await stopping;
    await flush();
    expect(native.files.get(file(`notes/${slug}_summary.md`))).toBe('# S');
    expect(native.rows[0].title).toBe('T');
    expect(recordingStore).toMatchObject({ isRunning: false, noteStatus: 'completed' });
    expect(native.files.has(mic)).toBe(false);
  });

  it.each([
    ['after Stop', false],
    ['after Try again', true],
  ])('an unload that fails after the summary is saved is logged and nothing else (%s)', async (_, retry) => {
    // The unload fails once a reply has been asked for since the test's mark.
    let mark = 0;
    native.uninstall();
    install({
      llm_destroy: () => {
        if (cmds('llm_chat').length > mark) throw 'unload failed';
        return 'LLM model unloaded successfully';
      },
    });
    const p = page(true);
    await p.mount();
    h.replies = retry ? [[' '], ['T1']] : [['# Saved'], ['Title']];
    await p.stopRecording();
    await flush();
    if (retry) {
      expect(p.summaryFailure).toBe(`${SUMMARY_FAILED_PREFIX}the language model gave an empty summary.`);
      mark = cmds('llm_chat').length;
      h.replies = [['# Saved'], ['Title']];
      await p.retrySummary();
      await flush();
    }
    expect(consoleLines(2)).toContain('Error during transcription:');
    expect([p.summaryFailure, p.processingFailure, toastError.mock.calls]).toEqual([null, null, []]);
    expect(native.files.get(file(`notes/${slug}_summary.md`))).toBe('# Saved');
    expect(native.rows[0].title).toBe('Title');
    expect(recordingStore).toMatchObject({ isRunning: false, activeNoteSlug: null, noteStatus: 'completed' });
    expect(native.files.has(mic) || native.files.has(sys)).toBe(false);
  });

  it('a title of white space only keeps the old title', async () => {
    const p = page(true);
    await p.mount();
    h.replies = [['sum'], [' \n\t ']];
    await p.stopRecording();
    await flush();
    expect(native.rows[0].title).toBe('New Meeting Note #1');
    expect(native.executed.some((q) => q.startsWith('UPDATE'))).toBe(false);
  });
});

describe('a meeting with nothing to transcribe', () => {
  it.each([
    ['No speech detected in either audio file!', NO_SPEECH_SUMMARY],
    ['Failed to open audio file: not a RIFF/WAVE file', UNREADABLE_RECORDING_SUMMARY],
    ['Failed to open audio file: unsupported WAV format tag: 0x0002', UNREADABLE_RECORDING_SUMMARY],
    ['Failed to open audio file: WAV file has no channels', UNREADABLE_RECORDING_SUMMARY],
    ['Audio with 4 channels is not supported', UNREADABLE_RECORDING_SUMMARY],
  ])('"%s" finishes the note: its summary says why, once, and nothing is offered again', async (error, why) => {
    const p = page(true);
    await p.mount();
    native.failing.set('transcribe_meeting', error);
    await p.stopRecording();
    expect(native.files.get(file(`notes/${slug}_summary.md`))).toBe(why);
    expect((p.summaryEditor as FakeEditor).inserted).toEqual([why]);
    expect(toastError).not.toHaveBeenCalled();
    expect(recordingStore).toMatchObject({ isRunning: false, activeNoteSlug: null, noteStatus: 'completed' });
    expect(p.isCompleted).toBe(true);
    expect(p.playerSrc).toBeNull();
    expect(cmds('llm_chat')).toEqual([]);
    // Nothing is lost: the recordings stay, but the note is finished.
    expect(native.files.has(mic) && native.files.has(sys)).toBe(true);
    await p.leave();
    const again = page(false);
    await again.mount();
    expect(again.recovery).toBeNull();
    expect(cmds('transcribe_meeting')).toHaveLength(1);
    expect((again.summaryEditor as FakeEditor).inserted).toEqual([why]);
  });
});

describe('a fault that may pass', () => {
  it.each([
    ['too many open files', 'Failed to open audio file: Too many open files (os error 24)'],
    ['an I/O error at the header', 'Failed to open audio file: Input/output error (os error 5)'],
    ['an I/O error in the samples', 'Failed to read samples: Input/output error (os error 5)'],
    ['a recording cut while read', 'Failed to read samples: unexpected end of WAV data'],
    ['a folder not mounted', `Microphone audio file not found: ${mic}`],
    ['a missing system-audio file', `System audio file not found: ${sys}`],
    [
      'a speech runtime that cannot be loaded',
      'ONNX Runtime error: cannot load ONNX Runtime (libonnxruntime.so.1): libonnxruntime.so.1: cannot open shared object file: No such file or directory',
    ],
    ['a damaged speech model', 'Config error: No decoder_joint model found in /data/models/parakeet'],
  ])('%s leaves the note unprocessed, says why, and Try again processes it', async (_, error) => {
    const p = page(true);
    await p.mount();
    native.failing.set('transcribe_meeting', error);
    await p.stopRecording();
    expect(p.processingFailure).toBe(PROCESSING_FAILED_PREFIX + error);
    expect(toastError).not.toHaveBeenCalled();
    expect(native.files.get(file(`notes/${slug}_summary.md`)) ?? '').toBe('');
    expect(recordingStore).toMatchObject({ isRunning: false, activeNoteSlug: null, noteStatus: 'idle' });
    expect(p.isCompleted).toBe(false);
    expect(native.files.has(mic) && native.files.has(sys)).toBe(true);
    // The next opening offers it again; so does Try again, which this time succeeds.
    const again = page(false);
    await again.mount();
    await again.recovery;
    expect(again.processingFailure).toBe(PROCESSING_FAILED_PREFIX + error);
    expect(cmds('transcribe_meeting')).toHaveLength(2);
    native.failing.delete('transcribe_meeting');
    h.replies = [['# Kept'], ['Title']];
    await again.retryProcessing();
    await flush();
    expect(again.processingFailure).toBeNull();
    expect(native.files.get(file(`notes/${slug}_summary.md`))).toBe('# Kept');
    expect(recordingStore).toMatchObject({ isRunning: false, noteStatus: 'completed' });
  });

  it('a run that fails after the page was left is told in a toast', async () => {
    const p = page(true);
    await p.mount();
    native.failing.set('transcribe_meeting', 'Failed to read samples: Input/output error (os error 5)');
    const stopping = p.stopRecording();
    await p.leave();
    await stopping;
    expect(toastError).toHaveBeenCalledWith('Failed to read samples: Input/output error (os error 5)');
  });
});

describe('a page opened on the note while it is processed', () => {
  const notFound = 'Model file not found: /x/models/parakeet';
  const noStop = 'No active recording found for file: x';
  it.each([
    { end: 'finished', replies: [['# S'], ['T']], failing: null, stopFails: false },
    { end: 'summary failed', replies: [[' '], ['T']], failing: null, stopFails: false },
    { end: 'transcription failed', replies: [], failing: notFound, stopFails: false },
    { end: 'stop failed', replies: [], failing: null, stopFails: true },
  ])('follows the run of the page that was left and shows how it ended: $end', async ({ end, replies, failing, stopFails }) => {
    let stopped!: () => void;
    const gate = new Promise<void>((r) => (stopped = r));
    native.uninstall();
    install({
      stop_dual_recording: async () => {
        await gate;
        if (stopFails) throw noStop;
        return null;
      },
      // Written as the native side writes it: a page that did not run it reads it from there.
      transcribe_meeting: () => {
        const result = { full_conversation: 'x', turns: [] };
        native.files.set(file(`transcriptions/${slug}.json`), JSON.stringify(result));
        return result;
      },
    });
    if (failing) native.failing.set('transcribe_meeting', failing);
    const left = page(true);
    await left.mount();
    h.replies = replies;
    const stopping = left.stopRecording();
    await left.leave();
    // Join on the dashboard's live card: the note is processed, not recorded.
    const joined = page(false);
    await joined.mount();
    expect(joined.isCompleted).toBe(false);
    expect(recordingStore).toMatchObject({ isRunning: true, activeNoteSlug: slug, noteStatus: 'transcribing' });
    stopped();
    await stopping;
    await joined.followed;
    await flush();
    expect(joined.recovery).toBeNull();
    expect(cmds('transcribe_meeting')).toHaveLength(stopFails ? 0 : 1);
    const shown = {
      completed: joined.isCompleted && joined.aiPanelOpen,
      player: joined.playerSrc,
      transcript: joined.transcript?.full_conversation ?? null,
      summary: (joined.summaryEditor as FakeEditor).inserted,
      summaryFailure: joined.summaryFailure,
      processingFailure: joined.processingFailure,
    };
    const results = { completed: true, player: `${MEDIA_BASE}/${slug}.wav`, transcript: 'x' };
    const none = { completed: false, player: null, transcript: null, summary: [], summaryFailure: null };
    expect(shown).toEqual(
      {
        finished: { ...results, summary: ['# S'], summaryFailure: null, processingFailure: null },
        'summary failed': {
          ...results,
          summary: [],
          summaryFailure: `${SUMMARY_FAILED_PREFIX}the language model gave an empty summary.`,
          processingFailure: null,
        },
        'transcription failed': { ...none, processingFailure: PROCESSING_FAILED_PREFIX + notFound },
        'stop failed': { ...none, processingFailure: PROCESSING_FAILED_PREFIX + noStop },
      }[end],
    );
  });
});

describe('a meeting too long for the model context', () => {
  // 300 turns of about 60 characters: some 4,300 tokens by the fake's count, over the 4,096.
  const turns = Array.from({ length: 300 }, (_, i) => ({
    speaker: i % 2 ? 'Remote' : 'User',
    start_time: i * 12,
    end_time: i * 12 + 10,
    text: `Turn ${String(i).padStart(3, '0')} says something rather ordinary here, at length.`,
    sentences: [],
  }));
  const transcript = { full_conversation: turns.map((t) => t.text).join(' '), turns };

  it('is summarised in parts that each fit, then from their summaries; the title follows that', async () => {
    native.uninstall();
    install({ transcribe_meeting: () => transcript });
    const p = page(true);
    await p.mount();
    const progress: (string | null)[] = [];
    h.chatGate = async () => {
      progress.push(p.summaryProgress);
    };
    h.replies = [['## A'], ['## B'], ['## Whole'], ['Long one']];
    await p.stopRecording();
    await flush();
    const sent = messages();
    expect(sent).toHaveLength(4);
    const [first, second, final, title] = sent;
    // The parts carry the usual instructions and, between them, every turn once, in order.
    for (const part of [first, second]) {
      expect(part.startsWith('Meeting Transcript:\n            Full Transcription (User) & (Remote): Turn ')).toBe(true);
      expect(part.endsWith('In case of no content, respond with "No content to summarize".')).toBe(true);
      expect(20 + Math.ceil(part.length / 4) + 512).toBeLessThan(4096);
    }
    const text = (m: string) => m.split('(Remote): ')[1].split('\n            ---')[0];
    expect(`${text(first)} ${text(second)}`).toBe(transcript.full_conversation);
    expect(final).toContain('Part 1 of 2 (0:00 to ');
    expect(final).toContain(': ## A\n');
    expect(final).toContain('Part 2 of 2 (');
    expect(final).toContain('to 59:58): ## B\n');
    expect(title).toBe(TITLE_PROMPT);
    // Each part and the final summary start a conversation of their own; the title continues the last.
    expect(cmds('llm_reset', 'llm_chat')).toEqual(['llm_reset', 'llm_chat', 'llm_reset', 'llm_chat', 'llm_reset', 'llm_chat', 'llm_chat']);
    expect(progress).toEqual(['Summarising part 1 of 2', 'Summarising part 2 of 2', 'Summarising the 2 parts together', null]);
    expect(native.files.get(file(`notes/${slug}_summary.md`))).toBe('## Whole');
    expect(native.rows[0].title).toBe('Long one');
    expect(p.isCompleted).toBe(true);
    expect(p.summaryFailure).toBeNull();
  });

  it('a context too small for any part says so in words', async () => {
    native.uninstall();
    install({
      transcribe_meeting: () => transcript,
      llm_count_tokens: (a) => ({ tokens: (a as { texts: string[] }).texts.map((t) => 20 + t.length), context: 700, max_new_tokens: 512 }),
    });
    const p = page(true);
    await p.mount();
    await p.stopRecording();
    await flush();
    expect(p.summaryFailure).toBe(`${SUMMARY_FAILED_PREFIX}the language model's context of 700 tokens is too small to summarise this meeting.`);
    // The title is still asked, as after any failed summary.
    expect(cmds('llm_chat')).toEqual(['llm_chat']);
  });
});
