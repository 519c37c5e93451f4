// A file dragged from another window and dropped on the real window, with a real pointer:
// the application's page stays. On a desktop of its own, since a drag and drop leaves the
// window manager's state behind it.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Desktop } from './desktop';
import { waitFor, type WebDriver } from './webdriver';

const here = dirname(fileURLToPath(import.meta.url));
let desktop: Desktop;
let win: WebDriver;

beforeAll(async () => {
  desktop = new Desktop();
  await desktop.begin();
  win = await desktop.launch();
}, 120_000);

afterAll(async () => {
  await desktop?.end(win);
});

describe('a dropped file', () => {
  it('refuses a file dropped on the first page: the page stays', async () => {
    await win.seeText("Let's make your meetings more productive!");
    await win.execute('window.__sameDocument = true');
    const dropped = join(desktop.root, 'dropped.txt');
    writeFileSync(dropped, 'a dropped file');

    // A file dragged from another window and dropped on the page, with a real pointer.
    const source = spawn('/usr/bin/python3', [join(here, 'drag_source.py'), `file://${dropped}`], { env: desktop.env, stdio: ['ignore', 'pipe', 'pipe'] });
    try {
      const lines: string[] = [];
      source.stdout.on('data', (d: Buffer) => lines.push(...d.toString().trim().split('\n')));
      await waitFor('the drag source', () => lines.includes('ready'), 20_000);
      const sourceWindow = await waitFor('the drag source window', () => desktop.x('xdotool', ['search', '--onlyvisible', '--name', '^drag source$']).trim().split('\n')[0]);
      desktop.x('xdotool', ['windowmove', '--sync', sourceWindow, '1100', '100']);
      const target = desktop.x('xdotool', ['search', '--onlyvisible', '--name', '^Harkwell$']).trim().split('\n')[0];
      desktop.x('xdotool', ['windowmove', '--sync', target, '0', '0']);
      await new Promise((r) => setTimeout(r, 500));
      const beforeDrop = await win.url();
      // A synthetic drag now and then ends before the window takes the drop: then it is made again.
      const refused = () => desktop.output.includes('refused navigation to a file: address');
      for (let attempt = 0; attempt < 3 && !refused(); ++attempt) {
        desktop.x('xdotool', ['mousemove', '--sync', '1180', '180', 'mousedown', '1']);
        for (const [x, y] of [[1150, 200], [1100, 250], [900, 300], [700, 350], [500, 600], [480, 610]]) {
          desktop.x('xdotool', ['mousemove', '--sync', String(x), String(y)]);
          await new Promise((r) => setTimeout(r, 150));
        }
        desktop.x('xdotool', ['mouseup', '1']);
        await waitFor('the dropped file refused', refused, 10_000).catch(() => undefined);
      }
      expect(lines).toContain('given');
      expect(refused(), 'the window refused the dropped file').toBe(true);
      expect(await win.execute('return window.__sameDocument === true')).toBe(true);
      expect(await win.url()).toBe(beforeDrop);
      await new Promise((r) => setTimeout(r, 1000));
    } finally {
      source.kill('SIGTERM');
    }
  });
});
