// Page wrapper of the menu service ("plugin:menu|...").
import { Channel, invoke } from './index';

/** A choosable entry: each click sends one message through its own channel. */
export interface MenuActionItem {
  id: string;
  text: string;
  action: () => void;
}
export interface MenuTextItem {
  id: string;
  text: string;
  enabled: false;
}
export interface MenuPredefinedItem {
  item: 'Separator';
}
export type MenuItem = MenuActionItem | MenuTextItem | MenuPredefinedItem;

function wire(item: MenuItem): Record<string, unknown> {
  if ('action' in item) {
    const { action, ...rest } = item;
    return { ...rest, handler: new Channel(() => action()) };
  }
  return { ...item };
}

/** Creates a menu; answers [resource id, menu id]. */
export function newMenu(items: MenuItem[]): Promise<[number, string]> {
  return invoke<[number, string]>('plugin:menu|new', {
    kind: 'Menu',
    options: { items: items.map(wire) },
    handler: new Channel(),
  });
}
