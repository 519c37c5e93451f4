// Page wrapper of the file service ("plugin:fs|..."). Relative paths go with a base
// directory option; absolute ones are used as they are.
import { invoke } from './index';
import type { BaseDirectory } from './path';

export interface FsOptions {
  baseDir?: BaseDirectory;
}

export interface MkdirOptions extends FsOptions {
  recursive?: boolean;
}

function args(path: string, options?: object): Record<string, unknown> {
  return options ? { path, options } : { path };
}

export function exists(path: string, options?: FsOptions): Promise<boolean> {
  return invoke<boolean>('plugin:fs|exists', args(path, options));
}

export async function mkdir(path: string, options?: MkdirOptions): Promise<void> {
  await invoke('plugin:fs|mkdir', args(path, options));
}

/** Creates (or empties) the file. */
export async function create(path: string, options?: FsOptions): Promise<void> {
  await invoke('plugin:fs|create', args(path, options));
}

/** Replaces the file's whole content with the text, sent as raw UTF-8 bytes. */
export async function writeTextFile(path: string, text: string, options?: FsOptions): Promise<void> {
  await invoke('plugin:fs|write_text_file', new TextEncoder().encode(text), {
    headers: { path: encodeURIComponent(path), options: JSON.stringify(options ?? {}) },
  });
}

/** The file's whole content, decoded as UTF-8 (a byte-order mark is dropped). */
export async function readTextFile(path: string, options?: FsOptions): Promise<string> {
  return decodeText(await readTextFileBytes(path, options));
}

/** What readTextFile reads, not yet decoded (see decodeText). */
export function readTextFileBytes(path: string, options?: FsOptions): Promise<ArrayBuffer | Uint8Array> {
  return invoke<ArrayBuffer | Uint8Array>('plugin:fs|read_text_file', args(path, options));
}

/** UTF-8 bytes as text, a byte-order mark dropped. */
export function decodeText(bytes: ArrayBuffer | Uint8Array): string {
  return new TextDecoder('utf-8').decode(bytes);
}

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export function readDir(path: string, options?: FsOptions): Promise<DirEntry[]> {
  return invoke<DirEntry[]>('plugin:fs|read_dir', args(path, options));
}

export async function remove(path: string, options?: FsOptions & { recursive?: boolean }): Promise<void> {
  await invoke('plugin:fs|remove', args(path, options));
}

export interface RenameOptions {
  oldPathBaseDir?: BaseDirectory;
  newPathBaseDir?: BaseDirectory;
}

/** Moves a file or folder; the target's folder must exist. */
export async function rename(oldPath: string, newPath: string, options?: RenameOptions): Promise<void> {
  await invoke('plugin:fs|rename', options ? { oldPath, newPath, options } : { oldPath, newPath });
}
