// What a person reads when the microphone cannot be opened: the kind of failure in plain
// words, never the engine's own text ("Invalid constraint" is what WebKit says when there is
// no microphone at all).

export const MIC_FAILED_PREFIX = 'The microphone could not be opened: ';
export const NO_MICROPHONE = 'No microphone was found. Connect one, then start the meeting again.';
export const MICROPHONE_BUSY = 'The microphone is in use by another program. Close it, then start the meeting again.';
export const MICROPHONE_REFUSED = 'Access to the microphone was refused.';

// getUserMedia's error names (DOMException.name) by what they mean for a person.
const KINDS: Record<string, string> = {
  NotFoundError: NO_MICROPHONE,
  // Our constraints are all preferences: only the absence of any device leaves them unmet.
  OverconstrainedError: NO_MICROPHONE,
  NotReadableError: MICROPHONE_BUSY,
  AbortError: MICROPHONE_BUSY,
  NotAllowedError: MICROPHONE_REFUSED,
  SecurityError: MICROPHONE_REFUSED,
};

/** The toast for a microphone that could not be opened; an unknown failure keeps its own text. */
export function micFailureText(e: unknown): string {
  const name = e && typeof e === 'object' && 'name' in e ? String((e as { name: unknown }).name) : '';
  if (Object.hasOwn(KINDS, name)) return KINDS[name];
  const message = e && typeof e === 'object' && 'message' in e ? (e as { message: unknown }).message : undefined;
  return MIC_FAILED_PREFIX + (typeof message === 'string' ? message : String(e));
}
