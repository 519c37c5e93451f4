import { DropdownMenu as MenuPrimitive } from 'bits-ui';
import Content from './dropdown-menu-content.svelte';
import Group from './dropdown-menu-group.svelte';
import Item from './dropdown-menu-item.svelte';
import Label from './dropdown-menu-label.svelte';
import Separator from './dropdown-menu-separator.svelte';

const Root = MenuPrimitive.Root;
const Trigger = MenuPrimitive.Trigger;
const Portal = MenuPrimitive.Portal;

export { Root, Trigger, Portal, Content, Group, Item, Label, Separator };
