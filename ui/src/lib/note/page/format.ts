// Small formatters of the note page.

/** 32-bit float samples as little-endian IEEE 754 bytes, whatever the machine's byte order. */
export function float32ToBytes(samples: Float32Array): Uint8Array {
  const bytes = new Uint8Array(samples.length * 4);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < samples.length; i++) view.setFloat32(i * 4, samples[i], true);
  return bytes;
}

/** Whole minutes, a colon and two-digit seconds; minutes are not limited to 59. */
export function formatSeconds(s: number): string {
  const minutes = Math.floor(s / 60);
  const seconds = Math.floor(s % 60);
  return `${minutes}:${String(seconds).padStart(2, '0')}`;
}

/** At most two capital letters: the first character of each space-separated piece. */
export function initials(name: string): string {
  return name
    .split(' ')
    .map((piece) => piece.charAt(0))
    .join('')
    .toUpperCase()
    .slice(0, 2);
}

/** A duration in seconds with exactly one decimal; an exact half goes up (3.25 gives 3.3). */
export function oneDecimal(value: number): string {
  // Work in hundredths rounded first, so binary noise (15.25 - 12 = 3.25 exactly, but
  // 1.15 is 1.149999...) does not decide the half.
  const hundredths = Math.round(value * 100);
  return (Math.round(hundredths / 10) / 10).toFixed(1);
}

/** The meeting's attendee list from a note's json_data, or null. */
export function participantsOf(jsonData: string | null | undefined): unknown[] | null {
  if (!jsonData) return null;
  try {
    const attendees = JSON.parse(jsonData)?.eventData?.attendees;
    return Array.isArray(attendees) ? attendees : null;
  } catch {
    return null;
  }
}

/** The player's times: "00:00" while unknown or zero, else whole minutes and two-digit seconds. */
export function playerTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds <= 0) return '00:00';
  return formatSeconds(seconds);
}

const RATES = [0.75, 1, 1.25, 1.5, 2];

/** The playback rate after `rate`: 0.75, 1, 1.25, 1.5, 2, then back to 0.75. */
export function nextRate(rate: number): number {
  const i = RATES.indexOf(rate);
  return RATES[(i + 1) % RATES.length];
}
