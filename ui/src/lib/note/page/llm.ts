// The note pages' use of the language model. The model and its reply events are one for the
// whole UI, and `llm-chunk` events carry no request identity, so every load, reply and unload
// of the pages runs under one lock: a reply is collected only while nothing else is asked.
import { invoke } from '$lib/desktop';
import { listen } from '$lib/desktop/event';
import { llmChat, llmInitialize, llmReset } from '$lib/native/commands';
import { appLocalDataDir, join } from '$lib/desktop/path';
import { recordingStore } from '$lib/note/data/recording.svelte';

export const LLM_IDLE_TIMEOUT_MS = 30000;

let tail: Promise<unknown> = Promise.resolve();

/** Runs fn when every earlier holder of the lock has finished. */
export function withLlm<T>(fn: () => Promise<T>): Promise<T> {
  const run = tail.then(fn, fn);
  tail = run.catch(() => {});
  return run;
}

/** Loads the model unless one is loaded; a failure is logged and answered (null: loaded). */
export async function initLlm(): Promise<string | null> {
  try {
    const modelDir = await join(await appLocalDataDir(), 'models/qwen');
    await llmInitialize(modelDir);
    console.log('✓ LLM model initialized');
    return null;
  } catch (e) {
    console.error('Failed to initialize LLM:', e);
    return e instanceof Error ? e.message : String(e);
  }
}

/** Sends one prompt and gathers its streamed reply; listens only around its own llm_chat. */
export async function collectReply(message: string, onChunk?: (text: string) => void): Promise<string> {
  let reply = '';
  const stop = await listen<{ text: string }>('llm-chunk', (e) => {
    onChunk?.(e.payload.text);
    reply += e.payload.text;
  });
  try {
    await llmChat(message);
  } finally {
    stop();
  }
  return reply;
}

/** The reply to a prompt in a conversation of its own: the model forgets what it was asked before. */
export async function collectFreshReply(message: string): Promise<string> {
  await llmReset();
  return collectReply(message);
}

// Idle unloads armed by the pages. A question or a processing run that starts cancels them
// all, and an unload that fires checks again that nothing began since it was armed.
const armed = new Set<ReturnType<typeof setTimeout>>();
let activity = 0;

export function markLlmActivity(): void {
  activity++;
  for (const t of armed) clearTimeout(t);
  armed.clear();
}

function processing(): boolean {
  return recordingStore.noteStatus === 'transcribing' || recordingStore.noteStatus === 'summarizing';
}

export function armIdleUnload(done: () => void): ReturnType<typeof setTimeout> {
  const armedAt = activity;
  const timer = setTimeout(() => {
    armed.delete(timer);
    void withLlm(async () => {
      if (activity !== armedAt || processing()) return;
      try {
        await invoke('llm_destroy', {});
        console.log('LLM destroyed after idle timeout');
      } catch (e) {
        console.error('Failed to destroy LLM on idle', e);
      }
    }).finally(done);
  }, LLM_IDLE_TIMEOUT_MS);
  armed.add(timer);
  return timer;
}

export function cancelIdleUnload(timer: ReturnType<typeof setTimeout>): void {
  clearTimeout(timer);
  armed.delete(timer);
}
