import { goto } from '$app/navigation';

// "/" leaves no history entry: the dashboard takes the place of the current one.
export async function load(): Promise<Record<string, never>> {
  await goto('/private/dashboard', { replaceState: true });
  return {};
}
