import Root from './input-group.svelte';
import Addon from './input-group-addon.svelte';
import Input from './input-group-input.svelte';
import Textarea from './input-group-textarea.svelte';

export { Root, Addon, Input, Textarea };
