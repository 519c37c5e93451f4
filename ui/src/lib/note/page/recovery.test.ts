// Opening a note whose processing never finished: it resumes at its first missing step.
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
  messages,
  mic,
  native,
  note,
  page,
  slug,
  StubRecorder,
  sys,
  useNotePageHarness,
} from '$lib/note/testing/notePageHarness';
import { MEDIA_BASE } from '$lib/note/testing/fakeNative';
import { PROCESSING_FAILED_PREFIX, PROCESSING_WAITS_TOAST } from './processing';
import { firstMissingStep } from './recovery';
import { isNewNote } from '$lib/note/data/noteFiles';
import { recordingStore } from '$lib/note/data/recording.svelte';

useNotePageHarness();
const { invalidateAll, toastError, toastInfo } = spies;

describe('a note whose processing never finished', () => {
  function seedUnfinished(summary = '') {
    for (const [rel, text] of Object.entries({
      [`notes/${slug}_note.md`]: '<p>typed live</p>',
      [`notes/${slug}_summary.md`]: summary,
      [`notes/${slug}_chat.json`]: '',
      [`transcriptions/${slug}.json`]: '',
    }))
      native.files.set(file(rel), text);
    native.files.set(mic, 'mic');
    native.files.set(sys, 'sys');
  }

  it('is processed when its page opens, as after Stop', async () => {
    seedUnfinished();
    h.replies = [['## Recovered'], ['Quit mid-meeting']];
    const p = page(false);
    await p.mount();
    expect(p.notesEditor?.getHTML()).toBe('<p>typed live</p>');
    expect(recordingStore).toMatchObject({ isRunning: true, activeNoteSlug: slug });
    expect(p.isCompleted).toBe(false);
    expect(StubRecorder.live).toBe(0);
    await p.recovery;
    await flush();
    expect(cmds('stop_dual_recording', 'llm_destroy', 'transcribe_meeting', 'llm_initialize', 'llm_chat')).toEqual([
      'llm_destroy',
      'transcribe_meeting',
      'llm_initialize',
      'llm_chat',
      'llm_chat',
      'llm_destroy',
    ]);
    expect(native.bridge.calls.find((c) => c.cmd === 'transcribe_meeting')?.args).toMatchObject({ micAudioPath: mic, systemAudioPath: sys });
    expect(consoleLines(0)).toContain('Transcription completed successfully!');
    expect(native.files.get(file(`notes/${slug}_summary.md`))).toBe('## Recovered');
    expect(native.rows[0].title).toBe('Quit mid-meeting');
    expect(native.files.has(mic) || native.files.has(sys)).toBe(false);
    expect(recordingStore).toMatchObject({ isRunning: false, activeNoteSlug: null, noteStatus: 'completed' });
    expect(p.isCompleted && p.aiPanelOpen).toBe(true);
    expect(invalidateAll).toHaveBeenCalledTimes(1);
    expect(toastError).not.toHaveBeenCalled();
  });

  it('a failed run keeps it unfinished, and the next opening tries again', async () => {
    seedUnfinished();
    native.failing.set('transcribe_meeting', 'Model file not found: /x/models/parakeet');
    const p = page(false);
    await p.mount();
    await p.recovery;
    expect(p.processingFailure).toBe(`${PROCESSING_FAILED_PREFIX}Model file not found: /x/models/parakeet`);
    expect(recordingStore).toMatchObject({ isRunning: false, activeNoteSlug: null });
    await p.leave();
    native.failing.delete('transcribe_meeting');
    h.replies = [['S'], ['T']];
    const again = page(false);
    await again.mount();
    await again.recovery;
    expect(cmds('transcribe_meeting')).toHaveLength(2);
    expect(native.files.has(mic)).toBe(false);
  });

  it('without its notes file (never written), is processed, not recorded over', async () => {
    seedUnfinished();
    native.files.delete(file(`notes/${slug}_note.md`));
    h.replies = [['## Kept'], ['T']];
    const p = page(await isNewNote(slug));
    await p.mount();
    await p.recovery;
    expect(cmds('start_dual_recording', 'initialize_audio_file')).toEqual([]);
    expect(cmds('transcribe_meeting')).toHaveLength(1);
    expect(native.files.get(file(`notes/${slug}_summary.md`))).toBe('## Kept');
    expect(p.isCompleted).toBe(true);
    // The page holds the note's notes (none): leaving writes the file that was missing.
    (p.notesEditor as FakeEditor).html = '<p>later</p>';
    await p.leave();
    expect(native.files.get(file(`notes/${slug}_note.md`))).toBe('<p>later</p>');
  });

  it('a page opened on it while the processing that another opening started runs shows its end, and starts none', async () => {
    seedUnfinished();
    native.failing.set('transcribe_meeting', 'Model file not found: /x/models/parakeet');
    const first = page(false);
    await first.mount();
    await first.leave();
    const joined = page(false);
    await joined.mount();
    expect(joined.recovery).toBeNull();
    await first.recovery;
    await joined.followed;
    expect(joined.processingFailure).toBe(`${PROCESSING_FAILED_PREFIX}Model file not found: /x/models/parakeet`);
    expect(cmds('transcribe_meeting')).toHaveLength(1);
  });

  it('waits while another meeting is recorded', async () => {
    seedUnfinished();
    Object.assign(recordingStore, { isRunning: true, activeNoteSlug: 'a1'.repeat(32), noteStatus: 'recording' });
    const p = page(false);
    await p.mount();
    expect(p.recovery).toBeNull();
    expect(toastInfo).toHaveBeenCalledWith(PROCESSING_WAITS_TOAST);
    expect(cmds('transcribe_meeting', 'llm_destroy')).toEqual([]);
    expect(recordingStore.activeNoteSlug).toBe('a1'.repeat(32));
  });

  it('split recordings left beside a saved summary are a finished note', async () => {
    seedUnfinished('# Done');
    const p = page(false);
    await p.mount();
    expect(p.recovery).toBeNull();
    expect(p.isCompleted).toBe(true);
    expect(cmds('transcribe_meeting')).toEqual([]);
  });

  it('with its transcript on disk, shows it with the player at once and makes only the summary and title', async () => {
    seedUnfinished();
    native.files.set(file(`transcriptions/${slug}.json`), '{"full_conversation":"We met.","turns":[]}');
    h.replies = [['## Resumed'], ['Resumed title']];
    const p = page(false);
    await p.mount();
    expect(p.transcript?.full_conversation).toBe('We met.');
    expect(p.isCompleted && p.aiPanelOpen).toBe(true);
    await p.recovery;
    await flush();
    expect(p.playerSrc).toBe(`${MEDIA_BASE}/${slug}.wav`);
    expect(cmds('transcribe_meeting')).toEqual([]);
    expect(messages()[0]).toContain('(Remote): We met.');
    expect(native.files.get(file(`notes/${slug}_summary.md`))).toBe('## Resumed');
    expect((p.summaryEditor as FakeEditor).inserted).toEqual(['## Resumed']);
    expect(native.rows[0].title).toBe('Resumed title');
    expect(native.files.has(mic) || native.files.has(sys)).toBe(false);
    expect(recordingStore).toMatchObject({ isRunning: false, activeNoteSlug: null, noteStatus: 'completed' });
  });

  it('a summary that fails again leaves the transcript shown and says why', async () => {
    seedUnfinished();
    native.files.set(file(`transcriptions/${slug}.json`), '{"full_conversation":"We met.","turns":[]}');
    native.failing.set('llm_initialize', 'Failed to load model');
    const p = page(false);
    await p.mount();
    await p.recovery;
    expect(p.summaryFailure).toBe('The summary could not be written: the language model could not be loaded (Failed to load model).');
    expect(p.isCompleted).toBe(true);
    expect(cmds('transcribe_meeting')).toEqual([]);
    expect(native.files.has(mic) && native.files.has(sys)).toBe(true);
    expect(recordingStore).toMatchObject({ isRunning: false, activeNoteSlug: null, noteStatus: 'idle' });
  });

  it.each([
    ['', 'transcribe'],
    ['{"full_conversation":"x","turns":[]}', 'summarize'],
    ['{"full_conversa', 'transcribe'],
    ['[]', 'transcribe'],
  ])('a transcript file holding %j resumes at "%s"', async (text, step) => {
    seedUnfinished();
    native.files.set(file(`transcriptions/${slug}.json`), text);
    h.replies = [['S'], ['T']];
    const p = page(false);
    await p.mount();
    await p.recovery;
    expect(cmds('transcribe_meeting')).toHaveLength(step === 'transcribe' ? 1 : 0);
    expect(native.files.get(file(`notes/${slug}_summary.md`))).toBe('S');
  });

  it('the first missing step: a transcript with turns means only the summary is missing', () => {
    expect(firstMissingStep(null)).toBe('transcribe');
    expect(firstMissingStep({ turns: [] })).toBe('summarize');
    expect(firstMissingStep({ full_conversation: 'x' } as never)).toBe('transcribe');
  });
});
