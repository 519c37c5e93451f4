import { platform } from '$lib/desktop';

/**
 * The UI's "Windows" branch. True on Windows and on Linux: this build offers none of the
 * other systems' capture-permission and reminder-window commands, so Linux takes every Windows path.
 */
export function isWindowsLike(): boolean {
  const p = platform();
  return p === 'windows' || p === 'linux';
}
