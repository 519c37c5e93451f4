import type { HandleClientError } from '@sveltejs/kit';
import { init as startUp } from '$lib/shell/startup.svelte';

/**
 * The code of the pages a start draws first (the dashboard in its frame, and the sign-in page
 * the guard may send on to) is fetched while the start-up waits for the native side, instead
 * of one page after the other once it is done. Nothing of them runs before they are routed to.
 */
function fetchFirstPages(): void {
  const pages = [
    () => import('./routes/+layout.svelte'),
    () => import('./routes/private/+layout.svelte'),
    () => import('./routes/private/dashboard/+page.svelte'),
    () => import('./routes/auth/+layout.svelte'),
    () => import('./routes/auth/+page.svelte'),
  ];
  // A failure here is the router's to report when it loads the page itself.
  for (const page of pages) page().catch(() => {});
}

/** Awaited by the router before it reads the route table. */
export async function init(): Promise<void> {
  fetchFirstPages();
  await startUp();
}

export const handleError: HandleClientError = ({ error }) => {
  console.error(error);
};
