// Imports between the UI's own modules run one way: a lower module takes what it needs as an
// interface instead of importing the module that uses it. Type-only imports count too.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const lib = dirname(fileURLToPath(import.meta.url));
const src = resolve(lib, '..');

const SOURCE = /\.(ts|js|svelte)$/;
const TEST = /\.test\.ts$|\/testing\//;
// `import ... from 'x'`, `export ... from 'x'`, `import 'x'` and `import('x')`.
const SPECIFIER = /(?:\bfrom\s*|\bimport\s*\(?\s*)['"]([^'"]+)['"]/g;

function sourcesUnder(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sourcesUnder(path);
    return SOURCE.test(name) && !TEST.test(path) ? [path] : [];
  });
}

/** The module file an import names, or null for a package or the framework's own modules. */
function resolveImport(from: string, specifier: string): string | null {
  let base: string;
  if (specifier.startsWith('$lib/')) base = join(lib, specifier.slice(5));
  else if (specifier.startsWith('.') && !specifier.endsWith('/$types')) base = resolve(dirname(from), specifier);
  else return null;
  for (const ending of ['', '.ts', '.js', '.svelte.ts', '/index.ts', '/index.js']) {
    const path = base + ending;
    if (existsSync(path) && statSync(path).isFile()) return path;
  }
  throw new Error(`${relative(src, from)}: cannot resolve '${specifier}'`);
}

function importsOf(path: string): string[] {
  const text = readFileSync(path, 'utf8');
  const found = new Set<string>();
  for (const [, specifier] of text.matchAll(SPECIFIER)) {
    const target = resolveImport(path, specifier);
    if (target !== null) found.add(target);
  }
  return [...found];
}

/** Every circle of imports, each as the files it runs through. */
function circles(graph: Map<string, string[]>): string[][] {
  const found: string[][] = [];
  const state = new Map<string, 'open' | 'done'>();
  const stack: string[] = [];
  const visit = (file: string) => {
    state.set(file, 'open');
    stack.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === 'open') found.push([...stack.slice(stack.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    stack.pop();
    state.set(file, 'done');
  };
  for (const file of graph.keys()) if (!state.has(file)) visit(file);
  return found;
}

describe('imports between modules', () => {
  it.each([
    ['a line', { a: ['b'], b: ['c'], c: [] }, []],
    ['two modules', { a: ['b'], b: ['a'] }, [['a', 'b', 'a']]],
    ['three modules', { a: ['b'], b: ['c'], c: ['a'] }, [['a', 'b', 'c', 'a']]],
    ['a shared lower module', { a: ['b', 'c'], b: ['c'], c: [] }, []],
  ])('finds the circles of %s', (_name, edges, expected) => {
    expect(circles(new Map(Object.entries(edges)))).toEqual(expected);
  });

  it('form no circle in the UI sources', () => {
    const files = [...sourcesUnder(lib), ...sourcesUnder(join(src, 'routes'))];
    expect(files.length).toBeGreaterThan(50);
    const graph = new Map(files.map((f) => [f, importsOf(f)]));
    const named = circles(graph).map((c) => c.map((f) => relative(src, f)).join(' -> '));
    expect(named).toEqual([]);
  });
});
