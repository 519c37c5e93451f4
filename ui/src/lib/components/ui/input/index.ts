export { default as Input, default as Root } from './input.svelte';
