// Renders our own SVG drawings to the PNG files the UI and the tray use, each at its drawing's
// size and written as small as it goes without changing how it looks:
//   node artwork/render.mjs   (from ui/; needs rsvg-convert, which the native build uses too)
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { decodeRgba, encodeSmallest, foldRareColours } from './png.mjs';

const here = dirname(fileURLToPath(import.meta.url));
// The logo is drawn 1024 px wide and shown 40 px wide: its rare edge colours are folded into
// a 256-colour palette (no pixel of its gradient changes). The others have fewer colours anyway.
const jobs = [
  ['logo.svg', '../static/harkwell.png', true],
  ['no-note.svg', '../static/no-note.png', false],
  ['tray.svg', '../../icons/tray.png', false],
];

for (const [src, out, fold] of jobs) {
  const drawn = execFileSync('rsvg-convert', ['--format', 'png', join(here, src)], { maxBuffer: 64 << 20 });
  const picture = decodeRgba(drawn);
  const png = encodeSmallest(fold ? foldRareColours(picture) : picture);
  writeFileSync(join(here, out), png);
  console.log(out, png.length);
}
