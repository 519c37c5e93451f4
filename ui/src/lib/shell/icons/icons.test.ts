// The line icons draw their shapes inside the shared stroke frame, as SVG elements (shapes
// created in the HTML namespace would not show at all).
import { describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import CalendarSparkleIcon from './CalendarSparkleIcon.svelte';
import WorkspaceIcon from './WorkspaceIcon.svelte';

const SVG = 'http://www.w3.org/2000/svg';

describe('line icons', () => {
  it.each([
    ['CalendarSparkleIcon', CalendarSparkleIcon, ['path', 'path', 'path', 'path', 'path']],
    ['WorkspaceIcon', WorkspaceIcon, ['rect', 'circle', 'circle', 'rect']],
  ] as const)('%s', (_name, Icon, shapes) => {
    const target = document.createElement('div');
    const icon = mount(Icon, { target, props: { class: 'size-5' } });
    flushSync();
    const svg = target.querySelector('svg')!;
    expect(svg.getAttribute('class')).toBe('size-5');
    expect(svg.getAttribute('stroke')).toBe('currentColor');
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    const children = [...svg.children];
    expect(children.map((c) => c.localName)).toEqual(shapes);
    for (const c of children) expect(c.namespaceURI).toBe(SVG);
    unmount(icon);
  });
});
