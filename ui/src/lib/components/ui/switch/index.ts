export { default as Switch, default as Root } from './switch.svelte';
