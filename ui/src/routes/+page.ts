import { redirect } from '@sveltejs/kit';
import { permsStore, userStore } from '$lib/shell/account.svelte';
import { entryPage } from '$lib/shell/routing';
import { startup } from '$lib/shell/startup.svelte';

// "/" leaves no history entry: the router follows the redirect within the same navigation,
// replacing the current entry. It leads where the root layout's guard is going to send the user,
// so a first-time user's sign-in page is the first page loaded (not the dashboard's code and
// data on the way); when start-up failed it leads to the dashboard as before.
export function load(): never {
  const permsGranted = permsStore.audioPermsEnabled && permsStore.micPermsEnabled;
  redirect(307, startup.error === null ? entryPage(userStore.user !== null, permsGranted) : '/private/dashboard');
}
