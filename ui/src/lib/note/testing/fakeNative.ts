// A stand-in for the native side in unit tests: an in-memory file tree, a notes table that
// answers the notes module's statements, the path service, and hooks for every other command.
import { installFakeBridge, type FakeBridge, type FakeHandler } from '$lib/desktop/fake';
import {
  INSERT_NOTE_SQL,
  SELECT_NOTES_SQL,
  SELECT_NOTE_BY_SLUG_SQL,
  UPDATE_NOTE_TITLE_SQL,
  type NoteRecord,
} from '$lib/note/data/notesDb.svelte';

export const ROOT = '/home/ann/.local/share/harkwell';
export const RESOURCE = '/opt/harkwell';
/** Where the fake media server streams recordings from (get_recording_url). */
export const MEDIA_BASE = 'http://127.0.0.1:4321/token';

export interface FakeNative {
  bridge: FakeBridge;
  files: Map<string, string>;
  dirs: Set<string>;
  rows: NoteRecord[];
  executed: string[];
  /** Makes the next calls of a command fail with the text (until cleared with undefined). */
  failing: Map<string, string>;
  /** Commands as called, in order (file paths made absolute). */
  log(): string[];
  uninstall(): void;
}

function parent(path: string): string {
  return path.slice(0, path.lastIndexOf('/'));
}

export function installFakeNative(extra: Record<string, FakeHandler> = {}): FakeNative {
  const files = new Map<string, string>();
  const dirs = new Set<string>(['/home', '/home/ann', '/home/ann/.local', '/home/ann/.local/share', '/opt', RESOURCE]);
  const rows: NoteRecord[] = [];
  const executed: string[] = [];
  const failing = new Map<string, string>();
  let nextId = 1;

  const resolve = (a: Record<string, unknown>): string => {
    const path = String(a.path);
    const options = (a.options ?? {}) as { baseDir?: number };
    if (path.startsWith('/')) return path;
    if (options.baseDir !== 15) throw `path not allowed: ${path}`;
    return `${ROOT}/${path}`;
  };
  const needParent = (path: string, what: string) => {
    if (!dirs.has(parent(path))) throw `failed to ${what} at path: ${path} with error: No such file or directory`;
  };

  const wrap = (cmd: string, h: FakeHandler): FakeHandler => (args, options) => {
    const f = failing.get(cmd);
    if (f !== undefined) throw f;
    return h(args, options);
  };

  const handlers: Record<string, FakeHandler> = {
    'plugin:path|resolve_directory': (a) => {
      const d = (a as { directory: number }).directory;
      if (d === 15) return ROOT;
      if (d === 11) return RESOURCE;
      throw `unknown base directory ${d}`;
    },
    'plugin:path|join': (a) => (a as { paths: string[] }).paths.join('/'),
    'plugin:fs|exists': (a) => {
      const p = resolve(a as Record<string, unknown>);
      return files.has(p) || dirs.has(p);
    },
    'plugin:fs|mkdir': (a) => {
      const p = resolve(a as Record<string, unknown>);
      for (let q = p; q && !dirs.has(q); q = parent(q)) dirs.add(q);
      return null;
    },
    'plugin:fs|create': (a) => {
      const p = resolve(a as Record<string, unknown>);
      needParent(p, 'create file');
      files.set(p, '');
      return null;
    },
    'plugin:fs|write_text_file': (body, options) => {
      const headers = options?.headers ?? {};
      const p = resolve({ path: decodeURIComponent(headers.path), options: JSON.parse(headers.options || '{}') });
      needParent(p, 'write file');
      files.set(p, new TextDecoder().decode(body as Uint8Array));
      return null;
    },
    'plugin:fs|read_text_file': (a) => {
      const p = resolve(a as Record<string, unknown>);
      const text = files.get(p);
      if (text === undefined) throw `failed to read file at path: ${p} with error: No such file or directory`;
      return new TextEncoder().encode(text);
    },
    'plugin:fs|read_dir': (a) => {
      const p = resolve(a as Record<string, unknown>);
      if (!dirs.has(p)) throw `failed to read directory at path: ${p} with error: No such file or directory`;
      const entry = (name: string, dir: boolean) => ({ name, isDirectory: dir, isFile: !dir, isSymlink: false });
      return [
        ...[...dirs].filter((d) => parent(d) === p).map((d) => entry(d.slice(p.length + 1), true)),
        ...[...files.keys()].filter((f) => parent(f) === p).map((f) => entry(f.slice(p.length + 1), false)),
      ];
    },
    'plugin:fs|remove': (a) => {
      const p = resolve(a as Record<string, unknown>);
      if (!files.delete(p)) throw `failed to remove path: ${p} with error: No such file or directory`;
      return null;
    },
    get_recording_url: (a) => {
      const path = String((a as { filepath: string }).filepath);
      if (!path.startsWith(`${ROOT}/audio-recordings/`)) throw `forbidden path: ${path}`;
      return `${MEDIA_BASE}/${path.slice(path.lastIndexOf('/') + 1)}`;
    },
    'plugin:sql|load': (a) => (a as { db: string }).db,
    'plugin:sql|execute': (a) => {
      const { query, values } = a as { query: string; values: (string | null)[] };
      executed.push(query);
      if (query === INSERT_NOTE_SQL) {
        const [title, datetime, category, slug, json_data] = values as string[];
        if (rows.some((r) => r.slug === slug)) throw 'UNIQUE constraint failed: transcriptions.slug';
        rows.push({ id: nextId++, title, datetime, category, slug, json_data, created_at: '2025-01-01 00:00:00' });
        return [1, nextId - 1];
      }
      if (query === UPDATE_NOTE_TITLE_SQL) {
        const [title, slug] = values as string[];
        const hit = rows.filter((r) => r.slug === slug);
        hit.forEach((r) => (r.title = title));
        return [hit.length, 0];
      }
      return [0, 0];
    },
    'plugin:sql|select': (a) => {
      const { query, values } = a as { query: string; values: (string | null)[] };
      if (query === SELECT_NOTES_SQL) return rows.map((r) => ({ ...r }));
      if (query === SELECT_NOTE_BY_SLUG_SQL) return rows.filter((r) => r.slug === values[0]).map((r) => ({ ...r }));
      throw `unexpected query ${query}`;
    },
    ...extra,
  };
  const wrapped = Object.fromEntries(Object.entries(handlers).map(([k, h]) => [k, wrap(k, h)]));
  const bridge = installFakeBridge(wrapped);
  return {
    bridge,
    files,
    dirs,
    rows,
    executed,
    failing,
    log: () => bridge.calls.map((c) => c.cmd),
    uninstall: () => bridge.uninstall(),
  };
}
