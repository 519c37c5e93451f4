import Root from './item.svelte';
import Actions from './item-actions.svelte';
import Content from './item-content.svelte';
import Description from './item-description.svelte';
import Media from './item-media.svelte';
import Title from './item-title.svelte';

export { Root, Actions, Content, Description, Media, Title };
