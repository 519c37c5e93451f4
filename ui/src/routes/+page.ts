import { goto } from '$app/navigation';

// "/" leaves no history entry: the dashboard takes the place of the current one, and the root
// layout's guard sends the person on from there.
export async function load(): Promise<Record<string, never>> {
  await goto('/private/dashboard', { replaceState: true });
  return {};
}
