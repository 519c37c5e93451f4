// Page wrapper of the path service ("plugin:path|...").
import { invoke } from './index';

/** The framework's numbering of base directories, as sent on the wire. */
export enum BaseDirectory {
  Resource = 11,
  AppLocalData = 15,
}

export function resolveDirectory(directory: BaseDirectory): Promise<string> {
  return invoke<string>('plugin:path|resolve_directory', { directory });
}

export function appLocalDataDir(): Promise<string> {
  return resolveDirectory(BaseDirectory.AppLocalData);
}

export function resourceDir(): Promise<string> {
  return resolveDirectory(BaseDirectory.Resource);
}

/** The pieces joined with the platform's separator; touches no file. */
export function join(...paths: string[]): Promise<string> {
  return invoke<string>('plugin:path|join', { paths });
}
