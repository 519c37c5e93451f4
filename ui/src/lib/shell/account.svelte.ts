// What the shell uses of the account, calendar and setup code. Until that module lands these
// are the smallest honest versions: no sign-in is restored (so the guard sends the user to
// sign in), and a reminder click finds no fired reminder.
import { goto } from '$app/navigation';
import { isWindows } from './platform';

export interface User {
  id?: string;
  email?: string;
  user_metadata?: { full_name?: string | null; [key: string]: unknown };
  [key: string]: unknown;
}

export const userStore = $state({
  user: null as User | null,
  calendarEvents: [] as unknown[],
  async init(): Promise<void> {
    console.log('init function run');
    userStore.user = null;
    console.log('ready to run check and refresh');
    if (isWindows()) {
      permsStore.audioPermsEnabled = true;
      permsStore.micPermsEnabled = true;
    }
  },
  async logout(): Promise<void> {
    console.log('logout function run');
    userStore.user = null;
    userStore.calendarEvents = [];
    for (const key of ['ACCESS_KEY', 'REFRESH_KEY', 'ACCESS_TOKEN_EXPIRE']) localStorage.removeItem(key);
    await goto('/auth');
  },
});

export const permsStore = $state({ audioPermsEnabled: false, micPermsEnabled: false });

export function startCalendarPolling(): void {}

export async function checkPerms(): Promise<void> {}

export async function refreshAccessToken(): Promise<void> {}

export async function handleNotificationClick(eventId: unknown): Promise<void> {
  void eventId;
  console.warn('No event found for clicked notification.');
}
