import type { HandleClientError } from '@sveltejs/kit';
import { init as startUp } from '$lib/shell/startup.svelte';

/** Awaited by the router before it reads the route table. */
export const init = startUp;

export const handleError: HandleClientError = ({ error }) => {
  console.error(error);
};
