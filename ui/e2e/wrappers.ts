// The page wrappers of src/lib/desktop, bundled for a page that the devhost serves: the same
// modules the UI imports, reachable from page.evaluate as window.harkwellWrappers.
import { build } from 'esbuild';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Page } from 'playwright-core';

const desktopDir = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'lib', 'desktop');
let bundle: Promise<string> | undefined;

function bundled(): Promise<string> {
  bundle ??= build({
    stdin: {
      contents: ['index', 'sql', 'fs', 'event', 'path', 'upload', 'http']
        .map((m) => `export * as ${m === 'index' ? 'core' : m} from './${m}';`)
        .join('\n'),
      resolveDir: desktopDir,
      loader: 'ts',
    },
    bundle: true,
    format: 'iife',
    globalName: 'harkwellWrappers',
    target: 'es2022',
    write: false,
  }).then((r) => `${r.outputFiles[0].text}\nwindow.harkwellWrappers = harkwellWrappers; true`);
  return bundle;
}

/** Loads the wrappers into the page (again after every navigation). */
export async function loadWrappers(page: Page): Promise<void> {
  await page.evaluate(await bundled());
}
