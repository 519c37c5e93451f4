// The stopped recording's message on the page (see stoppedRecording.ts), and what ends it:
// its close, its note opened by whatever way, or another meeting started.
export interface StoppedRecordingMessage {
  slug: string;
  title: string;
}

export const stoppedRecording = $state<{ message: StoppedRecordingMessage | null }>({ message: null });

export function dismissStoppedRecording(): void {
  stoppedRecording.message = null;
}

/** Its note opened: the message has been answered. */
export function noteOpened(slug: string): void {
  if (stoppedRecording.message?.slug === slug) dismissStoppedRecording();
}

/** Another meeting is recorded: the old one's message would only cover its page. */
export function meetingStarted(): void {
  dismissStoppedRecording();
}
