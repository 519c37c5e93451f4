// Page wrapper of the window service ("plugin:window|..."). Every call names its window by label.
import { invoke } from './index';

export function getAllWindows(): Promise<string[]> {
  return invoke<string[]>('plugin:window|get_all_windows');
}

export class WindowHandle {
  constructor(readonly label: string) {}

  show(): Promise<void> {
    return invoke('plugin:window|show', { label: this.label });
  }
  unminimize(): Promise<void> {
    return invoke('plugin:window|unminimize', { label: this.label });
  }
  setFocus(): Promise<void> {
    return invoke('plugin:window|set_focus', { label: this.label });
  }
  close(): Promise<void> {
    return invoke('plugin:window|close', { label: this.label });
  }
  destroy(): Promise<void> {
    return invoke('plugin:window|destroy', { label: this.label });
  }
}

/** The window of this label, or null when there is none. */
export async function getWindow(label: string): Promise<WindowHandle | null> {
  const labels = await getAllWindows();
  return labels.includes(label) ? new WindowHandle(label) : null;
}
