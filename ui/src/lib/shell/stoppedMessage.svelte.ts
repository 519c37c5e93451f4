// The stopped recording's message on the page (see stoppedRecording.ts), and what ends it:
// its close, its note opened by whatever way, or another meeting started.
import { recordingStore } from '$lib/note/data/recording.svelte';

export interface StoppedRecordingMessage {
  slug: string;
  title: string;
}

export const stoppedRecording = $state<{ message: StoppedRecordingMessage | null }>({ message: null });

// A stopped recording that waits to be told until the meeting under way has ended.
let held: { slug: string; told: (tell: boolean) => void } | null = null;

export function dismissStoppedRecording(): void {
  stoppedRecording.message = null;
}

/** Its note opened: the message has been answered, also one that waits. */
export function noteOpened(slug: string): void {
  if (stoppedRecording.message?.slug === slug) dismissStoppedRecording();
  if (held?.slug === slug) held.told(false);
}

/** Another meeting is recorded: the old one's message would only cover its page. */
export function meetingStarted(): void {
  dismissStoppedRecording();
}

/**
 * Waits until no meeting is recorded or processed (a message then would cover that meeting's
 * page, and its notification lead away from it). Resolves true then, or false once the note
 * `slug` has been opened meanwhile.
 */
export function untilNoMeetingRuns(slug: string): Promise<boolean> {
  if (!recordingStore.isRunning) return Promise.resolve(true);
  return new Promise((resolve) => {
    let stop = () => {};
    const mine = {
      slug,
      told: (tell: boolean) => {
        if (held === mine) held = null;
        queueMicrotask(stop);
        resolve(tell);
      },
    };
    held = mine;
    stop = $effect.root(() => {
      $effect(() => {
        if (!recordingStore.isRunning) mine.told(true);
      });
    });
  });
}
