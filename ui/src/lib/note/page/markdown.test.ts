// Outside text in the note editor: a model's markdown keeps its formatting, while HTML and script
// in it arrive as literal characters (the real editor, in the DOM).
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import NoteEditor from './components/NoteEditor.svelte';
import { marked } from 'marked';
import { markdownWithoutHtml } from './markdown';
import type { NoteEditorInstance } from './editorHandle';

// The real editor mounted in jsdom: on a loaded machine one test can take several seconds.
vi.setConfig({ testTimeout: 30_000 });

const HOSTILE = [
  '<img src=x onerror="window.__hit=1">',
  '<script>window.__hit=2</script>',
  '<a href="javascript:window.__hit=3">click</a>',
  '<b onmouseover="window.__hit=4">bold</b>',
  '<iframe src="javascript:window.__hit=5"></iframe>',
  '<svg onload="window.__hit=6"></svg>',
  '&lt;img src=x onerror=alert(1)&gt;',
];

let target: HTMLElement | null = null;
let component: ReturnType<typeof mount> | null = null;

function editor(): { handle: NoteEditorInstance; root: HTMLElement } {
  target = document.createElement('div');
  document.body.append(target);
  let handle: NoteEditorInstance | null = null;
  component = mount(NoteEditor, {
    target,
    props: {
      get editor() {
        return handle;
      },
      set editor(v: NoteEditorInstance | null) {
        handle = v;
      },
    },
  });
  flushSync();
  return { handle: handle!, root: target.querySelector('.tiptap') as HTMLElement };
}

afterEach(async () => {
  if (component) await unmount(component);
  target?.remove();
  component = null;
  delete (window as { __hit?: number }).__hit;
});

describe('markdownWithoutHtml', () => {
  it.each([
    ['a tag', 'a <b>x</b> & y', 'a &lt;b>x&lt;/b> &amp; y'],
    ['a code span keeps its text', 'use `<br>` here <i>', 'use `<br>` here &lt;i>'],
    ['a fenced block keeps its text', '```html\n<p>&amp;</p>\n```\n<p>', '```html\n<p>&amp;</p>\n```\n&lt;p>'],
    ['an unclosed code span', 'a ` <b>', 'a ` &lt;b>'],
    ['plain markdown is untouched', '## Summary\n- **one** > two', '## Summary\n- **one** > two'],
  ])('%s', (_name, text, expected) => expect(markdownWithoutHtml(text)).toBe(expected));
});

describe('a hostile summary in the editor', () => {
  it.each(HOSTILE)('%s arrives as text', (hostile) => {
    const { handle, root } = editor();
    handle.commands.insertContent(markdownWithoutHtml(`## Summary\n\n- **one** ${hostile}\n\n${hostile}`), { contentType: 'markdown' });
    flushSync();
    expect(root.querySelector('img, script, iframe, svg, a[href^="javascript"], [onerror], [onload], [onmouseover]')).toBeNull();
    expect(root.querySelector('h2')?.textContent).toBe('Summary');
    expect(root.querySelector('li b, li strong')?.textContent).toBe('one');
    expect(root.textContent).toContain(hostile);
    expect((window as { __hit?: number }).__hit).toBeUndefined();
  });
});

describe('links in the editor', () => {
  it('come only from link syntax: an address in pasted text stays text', () => {
    // jsdom has no clipboard; the editor's paste handling makes a paste event.
    const g = globalThis as { ClipboardEvent?: unknown; DataTransfer?: unknown };
    g.DataTransfer ??= class {
      #data = new Map<string, string>();
      setData(type: string, value: string) {
        this.#data.set(type, value);
      }
      getData(type: string) {
        return this.#data.get(type) ?? '';
      }
    };
    g.ClipboardEvent ??= class extends Event {
      clipboardData: unknown;
      constructor(type: string, init: { clipboardData?: unknown } = {}) {
        super(type);
        this.clipboardData = init.clipboardData ?? null;
      }
    };
    const { handle, root } = editor();
    // The editor's typing leaves this option out, though the command reads it.
    handle.commands.insertContent('see https://x.example/a and www.z.example', { applyPasteRules: true } as never);
    handle.commands.insertContent('\n\n[the agenda](https://y.example/b)', { contentType: 'markdown' });
    flushSync();
    expect([...root.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual(['https://y.example/b']);
    expect(root.textContent).toContain('see https://x.example/a and www.z.example');
  });
});

describe('editors and the shared markdown parser', () => {
  it('an editor made and destroyed leaves nothing of its own in the shared parser', async () => {
    // What the shared parser holds lives as long as the page: an editor there kept its note page.
    const before = JSON.stringify(marked.defaults.extensions);
    for (let i = 0; i < 2; ++i) {
      const { handle, root } = editor();
      handle.commands.insertContent('## Part\n\n- **one**', { contentType: 'markdown' });
      flushSync();
      expect(root.querySelector('h2')?.textContent).toBe('Part');
      await unmount(component!);
      component = null;
    }
    expect(JSON.stringify(marked.defaults.extensions)).toBe(before);
  });
});
