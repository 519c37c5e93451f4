// The native side of the model download in memory: paths, a file tree, the HTTP service's
// HEAD answers and the download service from a bucket of archives, and an unzip that writes
// entries one by one and stops at a damaged one (leaving what it wrote, as the real one does).
import { vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '$lib/desktop/fake';

export const ROOT = '/home/ann/.local/share/harkwell';

/** A test archive: its entries, and optionally the index of a damaged entry. */
export interface FakeArchive {
  files: Record<string, string>;
  damagedAt?: number;
}

export interface BucketObject {
  /** Absent: the bucket answers 404. */
  archive?: FakeArchive;
  /** The size the HEAD answer announces; null for none; default the real size. */
  announced?: number | null;
  /** Cut the body after this many bytes, then fail the connection. */
  truncateAt?: number;
}

export interface FakeModels {
  bridge: FakeBridge;
  files: Map<string, string>;
  dirs: Set<string>;
  bucket: Map<string, BucketObject>;
  heads: string[];
  /** The files below a folder of the local data folder, by relative path. */
  tree(prefix: string): Record<string, string>;
  uninstall(): void;
}

export const encodeArchive = (a: FakeArchive) => JSON.stringify(a);
const CHUNK = 1000;

export interface ChunkHooks {
  /** Before each progress message (a test moves its clock here). */
  before?: () => void;
  /** After the page has handled each progress message. */
  after?: () => void;
}

export function installFakeModels(hooks: ChunkHooks = {}): FakeModels {
  const files = new Map<string, string>();
  const dirs = new Set<string>([ROOT, `${ROOT}/models`]);
  const bucket = new Map<string, BucketObject>();
  const heads: string[] = [];
  const requests = new Map<number, string>();
  let rid = 1;

  const parent = (p: string) => p.slice(0, p.lastIndexOf('/'));
  const mkdirs = (p: string) => {
    for (let d = p; d.length > ROOT.length; d = parent(d)) dirs.add(d);
  };
  const resolve = (path: string, baseDir?: number) => {
    if (path.startsWith('/')) return path;
    if (baseDir !== 15) throw `forbidden path: ${path}`;
    return `${ROOT}/${path}`;
  };
  const under = (p: string) => (k: string) => k === p || k.startsWith(p + '/');
  const nameOf = (url: string) => new URL(url).pathname.split('/').pop()!;

  const bridge = installFakeBridge({
    'plugin:path|resolve_directory': () => ROOT,
    'plugin:path|join': (a) => (a as { paths: string[] }).paths.join('/'),
    'plugin:http|fetch': (a) => {
      const { url, method } = (a as { clientConfig: { url: string; method: string } }).clientConfig;
      heads.push(`${method} ${url}`);
      requests.set(rid, url);
      return rid++;
    },
    'plugin:http|fetch_send': (a) => {
      const id = (a as { rid: number }).rid;
      const object = bucket.get(nameOf(requests.get(id)!));
      const size = object?.archive ? encodeArchive(object.archive).length : 0;
      const announced = object?.announced === undefined ? size : object.announced;
      return {
        status: object?.archive ? 200 : 404,
        statusText: object?.archive ? 'OK' : 'Not Found',
        headers: announced === null ? [] : [['content-length', String(announced)]],
        url: requests.get(id),
        rid: id,
      };
    },
    'plugin:http|fetch_read_body': () => new Uint8Array(0),
    'plugin:upload|download': async (a) => {
      const { url, filePath, onProgress } = a as { url: string; filePath: string; onProgress: string };
      const channel = Number(onProgress.split(':')[1]);
      const object = bucket.get(nameOf(url));
      if (!object?.archive) throw 'request failed with status code 404: Not Found';
      if (!dirs.has(parent(filePath))) throw `failed to open file at path: ${filePath}`;
      const body = encodeArchive(object.archive);
      const end = object.truncateAt ?? body.length;
      let written = 0;
      for (let at = 0; at < end; at += CHUNK) {
        const n = Math.min(CHUNK, end - at);
        written += n;
        hooks.before?.();
        bridge.sendToChannel(channel, { progress: n, progressTotal: written, total: body.length, transferSpeed: 0 });
        hooks.after?.();
      }
      if (end < body.length) throw 'error decoding response body: connection reset';
      files.set(filePath, body);
      return null;
    },
    unzip: (a) => {
      const { filename, folder } = a as { filename: string; folder: string };
      const text = files.get(filename);
      if (text === undefined) throw `Failed to open zip file: No such file or directory (os error 2)`;
      const archive = JSON.parse(text) as FakeArchive;
      const names = Object.keys(archive.files);
      names.forEach((name, i) => {
        const path = `${folder}/${name}`;
        mkdirs(parent(path));
        if (i === archive.damagedAt) {
          files.set(path, archive.files[name].slice(0, 3));
          throw 'Failed to write file: invalid checksum';
        }
        files.set(path, archive.files[name]);
      });
      return { success: true, message: `Successfully extracted ${names.length} files`, files_extracted: names.length };
    },
    'plugin:fs|remove': (a) => {
      const { path, options } = a as { path: string; options?: { baseDir?: number; recursive?: boolean } };
      const target = resolve(path, options?.baseDir);
      if (files.delete(target)) return null;
      if (!dirs.has(target)) throw `failed to remove path: ${target} with error: No such file or directory (os error 2)`;
      if (!options?.recursive && [...files.keys(), ...dirs].some((k) => k.startsWith(target + '/'))) {
        throw `failed to remove path: ${target} with error: Directory not empty (os error 39)`;
      }
      for (const k of [...files.keys()].filter(under(target))) files.delete(k);
      for (const k of [...dirs].filter(under(target))) dirs.delete(k);
      return null;
    },
    'plugin:fs|rename': (a) => {
      const { oldPath, newPath, options } = a as {
        oldPath: string;
        newPath: string;
        options?: { oldPathBaseDir?: number; newPathBaseDir?: number };
      };
      const from = resolve(oldPath, options?.oldPathBaseDir);
      const to = resolve(newPath, options?.newPathBaseDir);
      if (!dirs.has(from)) throw `failed to rename old path: ${from} to new path: ${to} with error: No such file or directory`;
      if (dirs.has(to)) throw `failed to rename old path: ${from} to new path: ${to} with error: Directory not empty`;
      for (const k of [...files.keys()].filter(under(from))) {
        files.set(to + k.slice(from.length), files.get(k)!);
        files.delete(k);
      }
      for (const k of [...dirs].filter(under(from))) {
        dirs.delete(k);
        dirs.add(to + k.slice(from.length));
      }
      return null;
    },
  });
  bridge.api.settings = { model_bucket_url: 'https://models.bucket.test/v1' };

  return {
    bridge,
    files,
    dirs,
    bucket,
    heads,
    tree(prefix) {
      const base = `${ROOT}/${prefix}`;
      return Object.fromEntries(
        [...files.entries()].filter(([k]) => k.startsWith(base + '/')).map(([k, v]) => [k.slice(base.length + 1), v]),
      );
    },
    uninstall() {
      bridge.uninstall();
      vi.restoreAllMocks();
    },
  };
}
