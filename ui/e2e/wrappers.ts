// UI modules bundled for a page that the devhost serves: the same sources the UI imports
// (src/lib, runes compiled by Svelte), reachable from page.evaluate as a window global.
import { build, transform, type Plugin } from 'esbuild';
import { readFile } from 'node:fs/promises';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';
import { compileModule } from 'svelte/compiler';

const libDir = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'lib');

// $lib imports, and modules with runes (*.svelte.ts) compiled as the UI build compiles them.
const uiSources: Plugin = {
  name: 'ui-sources',
  setup(b) {
    b.onResolve({ filter: /^\$lib\// }, (args) =>
      b.resolve(`./${args.path.slice('$lib/'.length)}`, { resolveDir: libDir, kind: args.kind }),
    );
    b.onLoad({ filter: /\.svelte\.ts$/ }, async (args) => {
      const ts = await transform(await readFile(args.path, 'utf8'), { loader: 'ts', sourcefile: args.path });
      return { contents: compileModule(ts.code, { filename: args.path, generate: 'client' }).js.code, loader: 'js' };
    });
  },
};

/**
 * Bundles `entry` (module text, imports relative to src/lib) as window[globalName]; `stubs`
 * replaces packages by module texts.
 */
export async function bundleModules(entry: string, globalName: string, stubs: Record<string, string> = {}): Promise<string> {
  const stubbing: Plugin = {
    name: 'stubs',
    setup(b) {
      const names = Object.keys(stubs);
      if (!names.length) return;
      const filter = new RegExp(`^(${names.map((n) => n.replace(/[.*+?^${}()|[\]\\/-]/g, '\\$&')).join('|')})$`);
      b.onResolve({ filter }, (args) => ({ path: args.path, namespace: 'stub' }));
      b.onLoad({ filter: /.*/, namespace: 'stub' }, (args) => ({ contents: stubs[args.path], loader: 'js' }));
    },
  };
  const out = await build({
    stdin: { contents: entry, resolveDir: libDir, loader: 'ts' },
    bundle: true,
    format: 'iife',
    globalName,
    target: 'es2022',
    write: false,
    plugins: [stubbing, uiSources],
  });
  return `${out.outputFiles[0].text}\nwindow.${globalName} = ${globalName}; true`;
}

let wrappers: Promise<string> | undefined;

/** Loads the page wrappers of src/lib/desktop as window.harkwellWrappers (again after every navigation). */
export async function loadWrappers(page: Page): Promise<void> {
  wrappers ??= bundleModules(
    ['index', 'sql', 'fs', 'event', 'path', 'upload', 'http']
      .map((m) => `export * as ${m === 'index' ? 'core' : m} from './desktop/${m}';`)
      .join('\n'),
    'harkwellWrappers',
  );
  await page.evaluate(await wrappers);
}
