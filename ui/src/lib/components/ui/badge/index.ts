export { default as Badge, default as Root } from './badge.svelte';
