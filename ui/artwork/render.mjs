// Renders our own SVG drawings to the PNG files the UI and the tray use:
//   node artwork/render.mjs   (from ui/; needs Debian's /usr/bin/chromium)
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const jobs = [
  ['logo.svg', '../static/harkwell.png'],
  ['no-note.svg', '../static/no-note.png'],
  ['tray.svg', '../../icons/tray.png'],
];

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--headless'] });
const page = await browser.newPage();
for (const [src, out] of jobs) {
  const svg = readFileSync(join(here, src), 'utf8');
  const [, w, h] = svg.match(/width="(\d+)" height="(\d+)"/);
  await page.setViewportSize({ width: Number(w), height: Number(h) });
  await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
  const png = await page.locator('svg').screenshot({ omitBackground: true });
  writeFileSync(join(here, out), png);
  console.log(out, png.length);
}
await browser.close();
