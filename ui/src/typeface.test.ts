// The bundled typeface: a fixed-weight file for each weight from 100 to 900 in both character
// ranges, every file present. A weight range (one variable file) makes the engine keep font data
// for every page it lays out, so each face has one weight.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, it } from 'vitest';

const src = dirname(fileURLToPath(import.meta.url));
const css = readFileSync(resolve(src, 'app.css'), 'utf8');
const faces = [...css.matchAll(/@font-face\s*\{([^}]*)\}/g)].map(([, body]) => ({
  family: /font-family:\s*([^;]+);/.exec(body)?.[1].trim(),
  weight: /font-weight:\s*([^;]+);/.exec(body)?.[1].trim(),
  urls: [...body.matchAll(/url\('([^']+)'\)\s*format\('([^']+)'\)/g)].map(([, url, format]) => ({ url, format })),
  range: /unicode-range:\s*U\+([\w-]+)/.exec(body)?.[1],
}));

it('has one fixed-weight Geist face per weight and character range, each file bundled', () => {
  const weights = ['100', '200', '300', '400', '500', '600', '700', '800', '900'];
  expect(faces.map((f) => `${f.family} ${f.weight} ${f.range}`).sort()).toEqual(
    weights.flatMap((w) => [`Geist ${w} 0000-00FF`, `Geist ${w} 0100-02BA`]).sort(),
  );
  for (const face of faces) {
    expect(face.urls).toHaveLength(1);
    expect(face.urls[0].format).toBe('woff2');
    expect(face.urls[0].url).toContain(`-${face.weight}-normal.woff2`);
    expect(existsSync(resolve(src, face.urls[0].url)), face.urls[0].url).toBe(true);
  }
});
