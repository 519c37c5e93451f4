import Content from './sidebar-content.svelte';
import Footer from './sidebar-footer.svelte';
import Header from './sidebar-header.svelte';
import MenuButton from './sidebar-menu-button.svelte';
import MenuItem from './sidebar-menu-item.svelte';
import Menu from './sidebar-menu.svelte';
import Provider from './sidebar-provider.svelte';
import Separator from './sidebar-separator.svelte';
import Root from './sidebar.svelte';

export { useSidebar, SidebarState } from './context.svelte';
export { Root, Provider, Header, Content, Footer, Menu, MenuItem, MenuButton, Separator };
