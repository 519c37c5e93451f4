export { default as Textarea, default as Root } from './textarea.svelte';
