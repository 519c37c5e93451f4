// The state and operations of one note page: loading, autosave, recording and chat. A page
// serves the one note it was opened for; the view (NotePage.svelte) only reads this state and
// calls its operations. The processing of the recordings is in processing.ts, the resuming of
// an unfinished note in recovery.ts.
import { toast } from 'svelte-sonner';
import { invoke } from '$lib/desktop';
import { getRecordingUrl } from '$lib/native/commands';
import { appLocalDataDir, join } from '$lib/desktop/path';
import { openNoteInProgress, type NoteRecord } from '$lib/note/data/notesDb.svelte';
import {
  createNoteFiles,
  hasUnprocessedRecording,
  loadChat,
  loadNoteHtmlIfAny,
  loadSummary,
  loadTranscript,
  removeSplitAudio,
  saveChat,
  saveNoteHtml,
  type ChatMessage,
  type ConversationResult,
} from '$lib/note/data/noteFiles';
import {
  acquireWavRecorder,
  cleanupWavRecorder,
  endFailedProcessing,
  recordingStore,
  releaseWavRecorder,
  startElapsedTimer,
  stopElapsedTimer,
} from '$lib/note/data/recording.svelte';
import { isWindows } from '$lib/shell/platform';
import { noteAttendees } from '$lib/attendees';
import { float32ToBytes } from './format';
import { drainChunks, enqueueChunk } from './micQueue';
import { micFailureText } from './micErrors';
import { armIdleUnload, cancelIdleUnload, collectReply, initLlm, markLlmActivity, withLlm } from './llm';
import { markdownWithoutHtml } from './markdown';
import { questionPromptThatFits, rememberingCounter } from './fit';
import { llmCountTokens } from '$lib/native/commands';
import {
  errorText,
  failProcessing,
  finishWithoutTranscript,
  languageModelTrouble,
  processingRunOf,
  resumeSummary,
  resumeTranscription,
  showResults,
  trackProcessing,
  transcribeAndSummarize,
  type RunEnd,
} from './processing';
import { recoverNote, type RecoveredPage } from './recovery';
import { afterFrame } from './steps';
import type { NoteEditorInstance } from './editorHandle';
import { meetingStarted, noteOpened } from '$lib/shell/stoppedMessage.svelte';

export const NOTE_SAVE_DEBOUNCE_MS = 2000;
export const STOP_SETTLE_MS = 2000;
export const DEFAULT_QUESTION = 'Whats the conclusion of this meeting?';
export const CHAT_ERROR_TEXT = 'Error generating response.';
export const NOT_FOUND_MESSAGE =
  'No Note Found, Either the data is corrputed or some error occured. Contact Support!';

export interface MicCapture {
  context: AudioContext | null;
  processor: ScriptProcessorNode | null;
  stream: MediaStream | null;
  microphone: MediaStreamAudioSourceNode | null;
  micFilePath: string;
  sysFilePath: string;
}

export interface Debounced<A extends unknown[]> {
  (...args: A): void;
  cancel(): void;
}

export function debounce<A extends unknown[]>(fn: (...args: A) => unknown, ms: number): Debounced<A> {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const run = (...args: A) => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      fn(...args);
    }, ms);
  };
  run.cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return run;
}

/** Inserts markdown (HTML allowed) at the cursor; an empty text inserts nothing. */
function insertInto(editor: NoteEditorInstance | null, text: string): void {
  if (editor && text !== '') editor.commands.insertContent(text, { contentType: 'markdown' });
}

/** The page's messages plus those only on disk, in the order they were added. */
export function mergeChats(page: ChatMessage[], disk: ChatMessage[]): ChatMessage[] {
  const known = new Set(page.map((m) => m.id));
  const missing = disk.filter((m) => !known.has(m.id));
  if (missing.length === 0) return page;
  return [...missing, ...page].sort((a, b) => a.createdAt - b.createdAt);
}

/** A question as sent: the line breaks an Enter left at its end are not part of it. */
/** The summary of a meeting whose recording never started. */
export const NOTHING_RECORDED_SUMMARY = 'Nothing was recorded in this meeting.';
/** Followed by the reason: a meeting whose recording never started, and whose note could not be saved either. */
export const NOTHING_RECORDED_UNSAVED_PREFIX = 'Nothing was recorded in this meeting, and its note could not be saved: ';

export function askedText(question: string): string {
  return question.replace(/[\r\n]+$/, '');
}

export class NotePageState implements RecoveredPage {
  readonly slug: string;
  currentNote: NoteRecord = $state() as NoteRecord;
  readonly newNote: boolean;

  question = $state(DEFAULT_QUESTION);
  chatBusy = $state(false);
  playerSrc: string | null = $state(null);
  llmIdleTimer: ReturnType<typeof setTimeout> | null = null;
  chatMessages: ChatMessage[] = $state([]);
  micCapture: MicCapture = {
    context: null,
    processor: null,
    stream: null,
    microphone: null,
    micFilePath: '',
    sysFilePath: '',
  };
  /** Replaced whole, never changed in place: thousands of turns are not made reactive one by one. */
  transcript: ConversationResult | null = $state.raw(null);
  aiPanelOpen = $state(false);
  gptTabActive = $state(true);
  isCompleted = $state(false);
  notesEditor: NoteEditorInstance | null = $state.raw(null);
  summaryEditor: NoteEditorInstance | null = $state.raw(null);
  /** The summary's markdown as saved; the chat of a long meeting leans on it. */
  summaryText = $state('');
  /** What the summary step is doing ("Summarising part 2 of 7"), while it runs. */
  summaryProgress: string | null = $state(null);
  /** Why the last summary failed, in words; shown with a way to try again until one succeeds. */
  summaryFailure: string | null = $state(null);
  /** Why the last transcription run failed, in words; shown with a way to try again. */
  processingFailure: string | null = $state(null);
  /** Prompt sizes for the summary and the chat: a long meeting's passages are measured once. */
  readonly countTokens = rememberingCounter(llmCountTokens);

  leftTab = $derived(this.isCompleted ? 'summary' : 'notes');
  isRecordingThisNote = $derived.by(
    () => recordingStore.isRunning && recordingStore.activeNoteSlug === this.slug,
  );
  participants = $derived(noteAttendees(this.currentNote?.json_data));

  /** False once the page has been left: steps still running must not open anything. */
  alive = true;
  /** The Notes editor holds the note's notes file, so saving it replaces nothing unseen. */
  notesLoaded = false;
  private acquiredRecorder = false;
  private subscribedEditor: NoteEditorInstance | null = null;
  private readonly onNotesUpdate = ({ editor }: { editor: NoteEditorInstance }) =>
    this.saveNoteDebounced(editor.getHTML());

  readonly saveNoteDebounced: Debounced<[string]>;
  /** The wait after stop_dual_recording; tests shorten it. */
  settle = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
  /** Lets the page draw between the costly steps of opening a long note. */
  pause: () => Promise<void> = afterFrame;
  /** The processing of an unfinished note that this page started when it opened. */
  recovery: Promise<void> | null = null;
  /** The end of the processing run, started by a page since left, that this page was opened during. */
  followed: Promise<void> | null = null;
  /** The recording never started and its note could not be finished: Try again finishes it. */
  private unstartedUnsaved = false;

  constructor(note: NoteRecord, newNote: boolean) {
    this.slug = note.slug;
    this.currentNote = note;
    this.newNote = newNote;
    this.saveNoteDebounced = debounce(async (html: string) => {
      if (!this.notesLoaded) return;
      try {
        await saveNoteHtml(this.slug, html);
        console.log('Content saved!');
      } catch (e) {
        console.error('Save failed:', e);
      }
    }, NOTE_SAVE_DEBOUNCE_MS);
  }

  // ---- lifecycle ------------------------------------------------------------------------

  async mount(): Promise<void> {
    noteOpened(this.slug);
    await this.initNote();
    if (!this.alive) return;
    try {
      // The level bars show only while the meeting is recorded: a page opened during the
      // processing opens no microphone for them.
      if (this.isRecordingThisNote && recordingStore.noteStatus === 'recording') {
        this.acquiredRecorder = true;
        await acquireWavRecorder();
        if (!this.alive) return;
      }
      const editor = this.notesEditor;
      if (editor) {
        editor.on('update', this.onNotesUpdate);
        this.subscribedEditor = editor;
      }
    } catch (e) {
      console.error('Error during onMount:', e);
    }
  }

  async leave(): Promise<void> {
    this.alive = false;
    try {
      this.stopMicCapture();
      this.clearLlmIdleTimer();
      // The leave save below carries the latest notes; a pending autosave would only repeat it.
      this.saveNoteDebounced.cancel();
      if (this.notesLoaded) {
        try {
          await saveNoteHtml(this.slug, this.notesEditor?.getHTML() ?? '');
        } catch (e) {
          console.error('Save failed:', e);
        }
      }
    } finally {
      this.subscribedEditor?.off('update', this.onNotesUpdate);
      this.subscribedEditor = null;
      if (this.acquiredRecorder) {
        this.acquiredRecorder = false;
        await releaseWavRecorder();
      }
    }
  }

  async initNote(): Promise<void> {
    try {
      // The note being recorded is rejoined even when its notes file is still missing: a
      // second start would orphan the running recording.
      if (this.isRecordingThisNote) {
        // Taken before anything is awaited: the run may end meanwhile.
        const run = processingRunOf(this.slug);
        if (run) this.followed = this.followRun(run);
        await this.resolveRecordingPaths();
        const html = await loadNoteHtmlIfAny(this.slug);
        if (!this.alive) return;
        insertInto(this.notesEditor, html);
        this.notesLoaded = true;
        if (recordingStore.noteStatus === 'recording') await this.startMicCapture();
        await this.loadChatIfReadable();
      } else if (this.newNote) {
        this.notesLoaded = true;
        await this.startNewNote();
      } else if (await hasUnprocessedRecording(this.slug)) {
        await recoverNote(this);
      } else {
        await this.loadCompletedNote();
        if (!this.alive) return;
        showResults(this, true);
      }
    } catch (e) {
      console.error('Error initializing component:', e);
    }
  }

  /**
   * A page opened while its note is processed by a run of a page since left: the run acts on
   * that page, so this one shows what the run left on disk once it has ended.
   */
  private async followRun(run: Promise<RunEnd>): Promise<void> {
    const end = await run;
    if (!this.alive) return;
    try {
      if (end.kind === 'failed') {
        this.processingFailure = end.reason;
        return;
      }
      if (end.kind === 'summary-failed') {
        this.transcript = (await loadTranscript(this.slug, this.pause)) ?? null;
        this.summaryFailure = end.reason;
      } else if (!(await this.loadResults())) {
        return;
      }
      if (this.alive) showResults(this, true);
    } catch (e) {
      console.error('Error initializing component:', e);
    }
  }

  async startNewNote(): Promise<void> {
    // Refused before any file is made, so the note stays new and records when opened later.
    if (this.refuseSecondRecording()) return;
    void createNoteFiles(this.slug);
    await this.startRecording();
  }

  /** The saved chat, so that a question asked here does not replace it; an unreadable one is passed over. */
  async loadChatIfReadable(): Promise<void> {
    try {
      const chat = await loadChat(this.slug);
      if (chat && this.alive) this.chatMessages = chat;
    } catch (e) {
      console.error('Error loading chat:', e);
    }
  }

  /** Puts the note's notes file into the Notes editor; from then on the page may save it. */
  insertNotes(html: string): void {
    insertInto(this.notesEditor, html);
    this.notesLoaded = true;
  }

  async loadCompletedNote(): Promise<void> {
    if (!(await this.loadResults())) return;
    const html = await loadNoteHtmlIfAny(this.slug);
    if (!this.alive) return;
    insertInto(this.notesEditor, html);
    this.notesLoaded = true;
    const chat = await loadChat(this.slug);
    if (chat) this.chatMessages = chat;
  }

  /** The transcript and the read-only summary of a finished note; false when the page was left meanwhile. */
  private async loadResults(): Promise<boolean> {
    this.transcript = (await loadTranscript(this.slug, this.pause)) ?? null;
    const summary = await loadSummary(this.slug);
    if (!this.alive) return false;
    this.summaryText = summary;
    insertInto(this.summaryEditor, markdownWithoutHtml(summary));
    this.summaryEditor?.setEditable(false);
    return true;
  }

  async loadPlayerSource(): Promise<void> {
    const folder = await join(await appLocalDataDir(), 'audio-recordings');
    const path = await join(folder, `${this.slug}.wav`);
    // Streamed by the native side: the engine's media player reads no address of our own schemes.
    this.playerSrc = await getRecordingUrl(path);
  }

  // ---- recording ------------------------------------------------------------------------

  toggleRecording(): void {
    if (this.isRecordingThisNote) void this.stopRecording();
    else void this.startRecording();
  }

  async resetMicPermission(): Promise<void> {
    try {
      await invoke('reset_mic_permission', { origin: '' });
      console.log('reset_mic_permission -> ok');
    } catch (e) {
      console.log('reset_mic_permission -> error: ' + errorText(e));
    }
  }

  /** One recording at a time: a start while one runs opens that note instead. */
  private refuseSecondRecording(): boolean {
    if (!recordingStore.isRunning) return false;
    if (recordingStore.activeNoteSlug === this.slug) return true;
    openNoteInProgress().catch((e) => console.error('Failed to start capture:', e));
    return true;
  }

  async startRecording(): Promise<void> {
    if (this.micCapture.context) return;
    if (this.refuseSecondRecording()) return;
    // The store is taken before anything is awaited: a New Note or another page's start that
    // comes meanwhile (the page opens within the navigation of the insert) finds it taken.
    startElapsedTimer();
    meetingStarted();
    recordingStore.isRunning = true;
    recordingStore.activeNoteSlug = this.slug;
    recordingStore.noteStatus = 'recording';
    recordingStore.recordingStartTime = Date.now();
    recordingStore.recordingElapsed = 0;
    if (isWindows()) await this.resetMicPermission();
    if (!this.alive) {
      // Left before anything was recorded: the store is given back.
      stopElapsedTimer();
      endFailedProcessing();
      return;
    }
    let nativeStarted = false;
    let micFailed = false;
    try {
      await this.resolveRecordingPaths();
      await invoke('initialize_audio_file', { filepath: this.micCapture.micFilePath });
      await invoke('start_dual_recording', {
        micFilepath: this.micCapture.micFilePath,
        sysFilepath: this.micCapture.sysFilePath,
      });
      nativeStarted = true;
      micFailed = true;
      await this.startMicCapture();
    } catch (e) {
      console.error('Failed to start capture:', e);
      await this.endRecordingAsFailure(micFailed ? micFailureText(e) : errorText(e), nativeStarted);
      await this.finishUnstartedMeeting();
    }
  }

  /**
   * A recording that never started holds nothing of the meeting: its files go and the note is
   * finished saying so, instead of waiting to be processed.
   */
  private async finishUnstartedMeeting(): Promise<void> {
    if (recordingStore.isRunning) return;  // another note took the store meanwhile
    recordingStore.isRunning = true;
    recordingStore.activeNoteSlug = this.slug;
    // Saved first: a note whose summary failed stays unprocessed, and Try again needs its files.
    await finishWithoutTranscript(
      this,
      NOTHING_RECORDED_SUMMARY,
      async () => {
        this.unstartedUnsaved = false;
        this.processingFailure = null;
        await removeSplitAudio(this.micCapture.micFilePath, this.micCapture.sysFilePath);
      },
      (e) => {
        // A toast would go in seconds and leave what looks like an empty note: the page keeps
        // saying it until the note is saved.
        endFailedProcessing();
        this.unstartedUnsaved = true;
        this.processingFailure = NOTHING_RECORDED_UNSAVED_PREFIX + errorText(e);
      },
    );
  }

  /** The microphone queue failed while this note records: the recording ends as a failure. */
  private onQueueFailure = (failure: Error): void => {
    if (!recordingStore.isRunning || recordingStore.activeNoteSlug !== this.slug) return;
    // A stop under way finds the failure when it drains the queue.
    if (recordingStore.noteStatus !== 'recording') return;
    void this.endRecordingAsFailure(failure.message, true);
  };

  /**
   * Ends a recording that failed: capture and level recorder released, the native files
   * finalized (when the native recording had started), the store freed and the user told.
   * Nothing is transcribed; the files stay for the note's next opening.
   */
  async endRecordingAsFailure(message: string, finalize: boolean): Promise<void> {
    recordingStore.noteStatus = 'recording_done';
    await cleanupWavRecorder();
    this.stopMicCapture();
    stopElapsedTimer();
    await drainChunks(this.micCapture.micFilePath);
    if (finalize) {
      try {
        await invoke('stop_dual_recording', {
          micFilepath: this.micCapture.micFilePath,
          sysFilepath: this.micCapture.sysFilePath,
        });
      } catch (e) {
        console.error('Error finalizing recording:', e);
      }
    }
    endFailedProcessing();
    toast.error(message);
  }

  async resolveRecordingPaths(): Promise<void> {
    const folder = await join(await appLocalDataDir(), 'audio-recordings');
    this.micCapture.micFilePath = await join(folder, `mic-${this.slug}.wav`);
    this.micCapture.sysFilePath = await join(folder, `sys-${this.slug}.wav`);
  }

  async startMicCapture(): Promise<void> {
    const mc = this.micCapture;
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: {
        channelCount: 1,
        sampleRate: 48000,
        sampleSize: 32,
        echoCancellation: true,
        noiseSuppression: true,
        autoGainControl: true,
      },
      video: false,
    });
    if (!this.alive) {
      // The page went while the microphone was being opened: never leave it open.
      stream.getTracks().forEach((t) => t.stop());
      return;
    }
    mc.stream = stream;
    mc.context = new AudioContext({ sampleRate: 48000 });
    mc.microphone = mc.context.createMediaStreamSource(stream);
    mc.processor = mc.context.createScriptProcessor(2048, 1, 1);
    mc.processor.onaudioprocess = (event) => this.sendMicChunk(event);
    mc.microphone.connect(mc.processor);
    mc.processor.connect(mc.context.destination);
  }

  sendMicChunk(event: { inputBuffer: { getChannelData(channel: number): Float32Array } }): void {
    if (!this.micCapture.context) return;
    enqueueChunk(this.micCapture.micFilePath, float32ToBytes(event.inputBuffer.getChannelData(0)), this.onQueueFailure);
  }

  stopMicCapture(): void {
    const mc = this.micCapture;
    if (mc.stream) {
      mc.stream.getTracks().forEach((t) => t.stop());
      mc.stream = null;
    }
    if (mc.processor) {
      mc.processor.disconnect();
      mc.processor = null;
    }
    if (mc.microphone) {
      mc.microphone.disconnect();
      mc.microphone = null;
    }
    if (mc.context) {
      void mc.context.close().catch(() => {});
      mc.context = null;
    }
  }

  stopRecording(): Promise<void> {
    return trackProcessing(this, () => this.stopAndProcess());
  }

  private async stopAndProcess(): Promise<void> {
    markLlmActivity();
    try {
      recordingStore.noteStatus = 'recording_done';
      await cleanupWavRecorder();
      this.stopMicCapture();
      stopElapsedTimer();
      await this.finalizeRecording();
    } catch (e) {
      console.error('Failed to stop capture:', e);
      failProcessing(e);
    }
  }

  async finalizeRecording(): Promise<void> {
    recordingStore.noteStatus = 'transcribing';
    try {
      const lost = await drainChunks(this.micCapture.micFilePath);
      await invoke('stop_dual_recording', {
        micFilepath: this.micCapture.micFilePath,
        sysFilepath: this.micCapture.sysFilePath,
      });
      if (lost) {
        // Microphone audio is missing: the files are kept unprocessed, as after a failed start.
        failProcessing(lost);
        return;
      }
      await this.settle(STOP_SETTLE_MS);
      await transcribeAndSummarize(this);
    } catch (e) {
      console.error('Error finalizing recording:', e);
      failProcessing(e);
    }
  }

  /** The "Try again" of a failed summary. */
  retrySummary(): Promise<void> {
    return resumeSummary(this);
  }

  /** The "Try again" of a failed transcription, or of a meeting that never started and could not be saved. */
  async retryProcessing(): Promise<void> {
    if (!this.unstartedUnsaved) return resumeTranscription(this);
    await createNoteFiles(this.slug);
    await this.finishUnstartedMeeting();
  }

  // ---- chat -----------------------------------------------------------------------------

  addChatMessage(role: ChatMessage['role'], text: string, reason?: string): void {
    const message: ChatMessage = { id: crypto.randomUUID(), role, text, createdAt: Date.now() };
    if (reason !== undefined) message.reason = reason;
    this.chatMessages = [...this.chatMessages, message];
  }

  async askQuestion(): Promise<void> {
    if (this.question.trim() === '') return;
    const asked = askedText(this.question);
    this.addChatMessage('user', asked);
    this.chatBusy = true;
    const transcript = this.transcript;
    const summary = this.summaryText;
    this.question = '';
    markLlmActivity();
    let loadError: string | null = null;
    let answered = false;
    try {
      const answer = await withLlm(async () => {
        loadError = await initLlm();
        // A meeting too long for the model's context is asked about through what fits of it.
        const prompt = await questionPromptThatFits(transcript, summary, asked, this.countTokens);
        return collectReply(prompt);
      });
      answered = true;
      this.addChatMessage('assistant', answer);
      // Another page of this note may have saved messages this page has not seen.
      const onDisk = await loadChat(this.slug).catch(() => null);
      if (onDisk) this.chatMessages = mergeChats(this.chatMessages, onDisk);
      await saveChat(this.slug, this.chatMessages);
    } catch (e) {
      console.error(e);
      const why = answered ? `The chat could not be saved: ${errorText(e)}` : languageModelTrouble(e, loadError);
      this.addChatMessage('assistant', CHAT_ERROR_TEXT, `${why.charAt(0).toUpperCase()}${why.slice(1)}`);
    } finally {
      this.chatBusy = false;
      this.scheduleLlmIdleDestroy();
    }
  }

  scheduleLlmIdleDestroy(): void {
    console.log('step 1: scheduling LLM destroy if idle');
    this.clearLlmIdleTimer();
    console.log('step 2: cleared previous timeout');
    if (this.chatBusy || recordingStore.noteStatus === 'transcribing' || recordingStore.noteStatus === 'summarizing') {
      return;
    }
    console.log('step 3: setting new timeout for LLM destroy');
    const timer = armIdleUnload(() => {
      if (this.llmIdleTimer === timer) this.llmIdleTimer = null;
    });
    this.llmIdleTimer = timer;
  }

  clearLlmIdleTimer(): void {
    if (this.llmIdleTimer === null) return;
    cancelIdleUnload(this.llmIdleTimer);
    this.llmIdleTimer = null;
  }
}
