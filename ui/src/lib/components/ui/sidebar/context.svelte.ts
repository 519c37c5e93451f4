import { getContext, setContext } from 'svelte';
import { MediaQuery } from 'svelte/reactivity';

export const SIDEBAR_WIDTH = '16rem';
export const SIDEBAR_KEYBOARD_SHORTCUT = 'b';

/** The sidebar state that a provider shares with the parts inside it. */
export class SidebarState {
  open = $state(true);
  #narrow = new MediaQuery('max-width: 767px');

  constructor(open: boolean) {
    this.open = open;
  }

  /** True while the window is narrower than 768 px. */
  get isMobile(): boolean {
    return this.#narrow.current;
  }

  get state(): 'expanded' | 'collapsed' {
    return this.open ? 'expanded' : 'collapsed';
  }

  toggle = (): void => {
    this.open = !this.open;
  };

  handleShortcutKeydown = (e: KeyboardEvent): void => {
    if (e.key === SIDEBAR_KEYBOARD_SHORTCUT && (e.metaKey || e.ctrlKey)) {
      e.preventDefault();
      this.toggle();
    }
  };
}

const KEY = Symbol('sidebar');

export function setSidebar(open: boolean): SidebarState {
  return setContext(KEY, new SidebarState(open));
}

export function useSidebar(): SidebarState {
  const s = getContext<SidebarState | undefined>(KEY);
  if (!s) throw new Error('a sidebar part must stand inside Sidebar.Provider');
  return s;
}
