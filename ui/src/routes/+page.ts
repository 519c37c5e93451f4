import { redirect } from '@sveltejs/kit';

// "/" leaves no history entry: the dashboard takes its place.
export function load(): never {
  redirect(307, '/private/dashboard');
}
