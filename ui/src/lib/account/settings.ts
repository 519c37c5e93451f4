// The outside addresses and keys the account code uses. They come from the public settings the
// native side hands to every page (settings.json or HARKWELL_<NAME> variables); nothing here
// has a built-in address. This is the one place that knows where they come from.
import { settings } from '$lib/desktop';

export interface AccountSettings {
  /** The hosted authentication service's project address. */
  authProjectUrl: string;
  authPublicKey: string;
  /** The maker's page the browser returns through after sign-in. */
  authRedirectUrl: string;
  termsUrl: string;
  privacyUrl: string;
  providerTokenUrl: string;
  providerEventsUrl: string;
  providerClientId: string;
  /** Empty when the native side keeps the secret to itself. */
  providerClientSecret: string;
  /** The provider's read-only calendar scope asked for at sign-in. */
  calendarScope: string;
  /** From the native side, which fills in its default list when none is set; empty without it. */
  meetingLinkHosts: string[];
  modelBucketUrl: string;
}

// The provider's scope name for read-only calendar access (a name, not an address we contact).
const DEFAULT_CALENDAR_SCOPE = 'https://www.googleapis.com/auth/calendar.readonly';

function text(values: Readonly<Record<string, unknown>>, key: string): string {
  const v = values[key];
  return typeof v === 'string' ? v.trim() : '';
}

function withoutTrailingSlash(url: string): string {
  return url.replace(/\/+$/, '');
}

export function accountSettings(): AccountSettings {
  let values: Readonly<Record<string, unknown>> = {};
  try {
    values = settings() ?? {};
  } catch {
    // No bridge (a plain browser): every setting reads as empty.
  }
  const hosts = values['meeting_link_hosts'];
  return {
    authProjectUrl: withoutTrailingSlash(text(values, 'auth_url')),
    authPublicKey: text(values, 'auth_public_key'),
    authRedirectUrl: text(values, 'sign_in_redirect_url'),
    termsUrl: text(values, 'terms_url'),
    privacyUrl: text(values, 'privacy_url'),
    providerTokenUrl: text(values, 'calendar_token_url'),
    providerEventsUrl: text(values, 'calendar_events_url'),
    providerClientId: text(values, 'google_client_id'),
    providerClientSecret: text(values, 'google_client_secret'),
    calendarScope: text(values, 'calendar_scope') || DEFAULT_CALENDAR_SCOPE,
    meetingLinkHosts: Array.isArray(hosts)
      ? hosts.filter((h): h is string => typeof h === 'string' && h.trim() !== '').map((h) => h.trim())
      : [],
    modelBucketUrl: withoutTrailingSlash(text(values, 'model_bucket_url')),
  };
}

/** The settings (their settings.json names) without which the sign-in cannot start. */
export const SIGN_IN_SETTINGS = ['auth_url', 'auth_public_key', 'sign_in_redirect_url'] as const;

/** The sign-in settings that are empty or missing, in settings.json's order. */
export function missingSignInSettings(): string[] {
  const s = accountSettings();
  const values: Record<(typeof SIGN_IN_SETTINGS)[number], string> = {
    auth_url: s.authProjectUrl,
    auth_public_key: s.authPublicKey,
    sign_in_redirect_url: s.authRedirectUrl,
  };
  return SIGN_IN_SETTINGS.filter((name) => values[name] === '');
}

/** What the sign-in page says when settings are missing (the terminal says it with the file's path). */
export function signInSetupMessage(missing: readonly string[]): string {
  const what = missing.length === 1 ? `the setting ${missing[0]} is missing` : `the settings ${missing.join(', ')} are missing`;
  return `Sign-in is not set up: ${what}. Add ${missing.length === 1 ? 'it' : 'them'} to settings.json (see "Settings" in the README) and start Harkwell again.`;
}

/** What the sign-in page says when one of its links has no address, or its page does not open. */
export function linkProblemMessage(page: string, setting: string, error?: unknown): string {
  if (error === undefined) {
    return `The ${page} page is not set up: the setting ${setting} is missing. Add it to settings.json (see "Settings" in the README) and start Harkwell again.`;
  }
  return `The ${page} page could not be opened: ${error instanceof Error ? error.message : String(error)}`;
}
