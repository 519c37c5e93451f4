// What a note page holds of a rich-text editor. The handle outlives the editor: once the
// editor is destroyed, getHTML still answers its last document (the page's leave save reads it
// after the editors are gone) and every other call does nothing.
import type { Editor } from '@tiptap/core';

/** What the page uses of a rich-text editor instance. */
export interface NoteEditorInstance {
  getHTML(): string;
  commands: { insertContent(value: string, options?: { contentType?: 'markdown' | 'html' | 'json' }): boolean };
  setEditable(editable: boolean): void;
  on(event: 'update', fn: (props: { editor: NoteEditorInstance }) => void): unknown;
  off(event: 'update', fn: (props: { editor: NoteEditorInstance }) => void): unknown;
}

type UpdateHandler = (props: { editor: NoteEditorInstance }) => void;

export interface EditorHandle extends NoteEditorInstance {
  destroy(): void;
}

export function editorHandle(editor: Pick<Editor, 'getHTML' | 'commands' | 'setEditable' | 'on' | 'off' | 'destroy'>): EditorHandle {
  let destroyed = false;
  let lastHtml = '';
  const wrapped = new Map<UpdateHandler, () => void>();
  const handle: EditorHandle = {
    getHTML: () => (destroyed ? lastHtml : editor.getHTML()),
    commands: {
      insertContent: (value, options) => !destroyed && editor.commands.insertContent(value, options),
    },
    setEditable: (editable) => {
      if (!destroyed) editor.setEditable(editable);
    },
    on: (_event, fn) => {
      const w = () => fn({ editor: handle });
      wrapped.set(fn, w);
      editor.on('update', w);
    },
    off: (_event, fn) => {
      const w = wrapped.get(fn);
      if (w) editor.off('update', w);
      wrapped.delete(fn);
    },
    destroy: () => {
      if (destroyed) return;
      lastHtml = editor.getHTML();
      destroyed = true;
      editor.destroy();
    },
  };
  return handle;
}
