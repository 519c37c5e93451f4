// Who is signed in. The hosted authentication client keeps its session in web storage; this
// store mirrors its user and carries the month's calendar meetings, so every page reads account
// and calendar state from one place. No line here logs a session, a user, a code or a token.
import { toast } from 'svelte-sonner';
import { goto } from '$app/navigation';
import { openUrl as openWithSystem } from '$lib/desktop/opener';
import { isWindows } from '$lib/shell/platform';
import { startCalendarPolling, stopCalendarPolling } from './calendar';
import type { CalendarEvent } from './calendarEvent';
import { permsStore } from './perms.svelte';
import { clearReminderTimers } from './reminders';
import { accountSettings, missingSignInSettings, signInSetupMessage } from './settings';
import { errorSummary } from './redact';
import { STORAGE_KEYS, basicAuth, readForScrubbing, refreshAccessToken, storeProviderTokens, storedSecrets } from './tokens';

export const AUTH_STORAGE_KEY = 'harkwellAuth';

export const NO_CALENDAR_ACCESS_TOAST =
  'Please re-authenticate to access calendar features. Harkwell wont work without calendars access';
export const LOGIN_FAILED_TOAST = 'Failed to login with Google';
export const NO_OFFLINE_ACCESS_TOAST =
  'Sign-in did not grant lasting calendar access. Please sign in again and allow access to your calendar.';

export interface User {
  id?: string;
  email?: string;
  user_metadata?: { full_name?: string | null; [key: string]: unknown };
  [key: string]: unknown;
}

type AuthClient = InstanceType<typeof import('@supabase/auth-js').AuthClient>;

let client: Promise<AuthClient> | null = null;

/**
 * The one client of the hosted authentication service, made on first use. Its code is a large
 * part of the UI's scripts and is fetched only then: a start with nobody signed in never needs it.
 */
export function authClient(): Promise<AuthClient> {
  if (!client) {
    const made = import('@supabase/auth-js').then(({ AuthClient }) => {
      const { authProjectUrl, authPublicKey } = accountSettings();
      return new AuthClient({
        url: `${authProjectUrl}/auth/v1`,
        headers: { apikey: authPublicKey, Authorization: `Bearer ${authPublicKey}` },
        storageKey: AUTH_STORAGE_KEY,
        storage: globalThis.localStorage,
        persistSession: true,
        flowType: 'pkce',
        detectSessionInUrl: true,
        autoRefreshToken: true,
      });
    });
    // A failed fetch of the code is tried again at the next use.
    made.catch(() => {
      if (client === made) client = null;
    });
    client = made;
  }
  return client;
}

/**
 * No session stored and no sign-in answer in the page's address: the client would find nobody
 * to restore, so it is not asked (nor its code fetched).
 */
function nothingToRestore(): boolean {
  try {
    return globalThis.localStorage.getItem(AUTH_STORAGE_KEY) === null && location.search === '' && location.hash === '';
  } catch (e) {
    // Storage that cannot be read must not stop the page: the client is asked, and it decides.
    console.warn('The stored sign-in could not be read:', e);
    return false;
  }
}

// A stored sign-in starts to be restored as the page loads, beside the start-up's first steps.
if (!nothingToRestore()) void authClient();

/** Opens an address with the system's default handler (http, https, mailto and tel only). */
export function openUrl(url: string, openWith?: string): Promise<void> {
  return openWithSystem(url, openWith);
}

/** The client's own session removed from this machine, whatever the service answered. */
async function dropLocalSession(): Promise<void> {
  try {
    await (await authClient()).signOut({ scope: 'local' });
  } catch {
    // Nothing more to do: the key itself goes below.
  }
  localStorage.removeItem(AUTH_STORAGE_KEY);
}

/**
 * A failure fit for the console: the service's error texts may echo what this machine holds (its
 * session's tokens, the sign-in code and verifier, the provider's tokens).
 */
function failure(e: unknown, ...extra: string[]): unknown {
  const known = [...extra, ...storedSecrets(), accountSettings().authPublicKey];
  for (const key of [AUTH_STORAGE_KEY, `${AUTH_STORAGE_KEY}-code-verifier`]) {
    const text = readForScrubbing(key);
    if (text === null) continue;
    known.push(text);
    try {
      const stored = JSON.parse(text) as Record<string, unknown>;
      for (const v of Object.values(stored ?? {})) if (typeof v === 'string') known.push(v);
    } catch {
      // a bare value, taken whole above
    }
  }
  return errorSummary(e, known, basicAuth());
}

export const userStore = $state({
  user: null as User | null,
  calendarEvents: [] as CalendarEvent[],

  async init(): Promise<void> {
    console.log('init function run');
    try {
      const { data } = nothingToRestore() ? { data: { session: null } } : await (await authClient()).getSession();
      if (data) {
        userStore.user = (data.session?.user as User | undefined) ?? null;
        if (userStore.user) {
          try {
            const refresh = localStorage.getItem(STORAGE_KEYS.REFRESH_KEY);
            if (refresh) await refreshAccessToken();
            else void userStore.logout();
          } catch (e) {
            toast.error(NO_CALENDAR_ACCESS_TOAST);
            console.error('Error checking access token:', failure(e));
            void userStore.logout();
          }
        }
      } else {
        userStore.user = null;
      }
    } catch (e) {
      userStore.user = null;
      console.error('Failed to initialize user:', failure(e));
    }
    if (isWindows()) {
      permsStore.audioPermsEnabled = true;
      permsStore.micPermsEnabled = true;
    }
  },

  /** Opens the sign-in in the browser; false when it could not (the page then goes back). */
  async auth(): Promise<boolean> {
    console.log('auth function run');
    const missing = missingSignInSettings();
    if (missing.length > 0) {
      console.error(signInSetupMessage(missing));
      return false;
    }
    try {
      const { authRedirectUrl, calendarScope } = accountSettings();
      const { data, error } = await (await authClient()).signInWithOAuth({
        provider: 'google',
        options: {
          redirectTo: authRedirectUrl,
          skipBrowserRedirect: true,
          scopes: calendarScope,
          queryParams: { access_type: 'offline', prompt: 'consent' },
        },
      });
      if (error) throw error;
      if (!data?.url) return false;
      await openUrl(data.url);
      return true;
    } catch (e) {
      // The message only: an error object of the sign-in call may carry its answer.
      console.error('Error while authentication: ', e instanceof Error || typeof e === 'string' ? failure(e) : 'unknown error');
      toast.error(LOGIN_FAILED_TOAST);
      return false;
    }
  },

  async logout(): Promise<void> {
    console.log('logout function run');
    try {
      const { error } = await (await authClient()).signOut();
      if (error) throw error;
    } catch (e) {
      console.error('Logout error:', failure(e));
      // The service may still hold the session; this machine must not.
      await dropLocalSession();
    }
    stopCalendarPolling();
    userStore.user = null;
    userStore.calendarEvents = [];
    for (const key of Object.values(STORAGE_KEYS)) localStorage.removeItem(key);
    clearReminderTimers();
    void goto('/auth');
  },

  async handleCallback(code: string): Promise<boolean> {
    console.log('handlecallback function run');
    try {
      const { data, error } = await (await authClient()).exchangeCodeForSession(code);
      if (error) console.error('Code exchange failed:', failure(error.message, code));
      const session = data?.session;
      if (!session) return false;
      const refreshToken = session.provider_refresh_token ?? '';
      if (!refreshToken) {
        // Without a provider refresh token the calendar stops working within the hour and the
        // next start would sign the user out: refuse the sign-in now instead.
        console.error('Authentication failed: no provider refresh token in the session');
        await dropLocalSession();
        toast.error(NO_OFFLINE_ACCESS_TOAST);
        return false;
      }
      storeProviderTokens({ refreshToken, accessToken: session.provider_token ?? '', expiresIn: 0 });
      void userStore.init();
      if (userStore.calendarEvents.length === 0) startCalendarPolling(userStore);
      return true;
    } catch (e) {
      console.error('Authentication failed:', failure(e, code));
      return false;
    }
  },

  getAccessToken(): string | null {
    return localStorage.getItem(STORAGE_KEYS.ACCESS_KEY);
  },
});
