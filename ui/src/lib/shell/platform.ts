import { platform } from '$lib/desktop';

// True on Windows and on Linux: this build takes every Windows branch of the UI on Linux.
export function isWindows(): boolean {
  const p = platform();
  return p === 'windows' || p === 'linux';
}
