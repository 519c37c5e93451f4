export { default as Separator, default as Root } from './separator.svelte';
