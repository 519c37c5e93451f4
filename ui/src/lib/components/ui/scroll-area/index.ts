export { default as ScrollArea, default as Root } from './scroll-area.svelte';
