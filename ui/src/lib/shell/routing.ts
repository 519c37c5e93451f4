// The first-page decision and the deep links of the main window.

export const DEEP_LINK_EVENT = 'deep-link://new-url';
export const SCHEME_PREFIX = 'harkwell://';

/** Every route of the UI; a deep link may open these and nothing else. */
export const ROUTES = [
  '/',
  '/auth',
  '/auth/callback',
  '/auth/download',
  '/auth/permission',
  '/private/calendar',
  '/private/dashboard',
  '/private/note',
] as const;

export interface GuardInputs {
  signedIn: boolean;
  permsGranted: boolean;
  modelsExist: () => Promise<boolean>;
  navigate: (path: string) => unknown;
  /**
   * False once the person has gone, or started going, to another page during the model check:
   * the guard then leaves them there (a meeting started meanwhile would otherwise lose its
   * note page).
   */
  stillOnFirstPage?: () => boolean;
  /** The path of the page shown. */
  shownPath?: () => string;
}

/**
 * Decides the first page once per load: sign-in, permissions, model download or dashboard.
 * The inputs are read before the only wait; navigations are started, not awaited.
 */
export async function runRouteGuard({
  signedIn,
  permsGranted,
  modelsExist,
  navigate,
  stillOnFirstPage = () => true,
  shownPath = () => '',
}: GuardInputs): Promise<void> {
  if (!signedIn) {
    navigate('/auth');
    console.log('1');
    return;
  }
  if (!permsGranted) {
    console.log('2');
    navigate('/auth/permission');
    return;
  }
  const models = await modelsExist();
  if (!stillOnFirstPage()) return;
  // The page shown is kept, not opened again: the router shows a navigation only some steps
  // after it was asked for (New Meeting's to its note), and a later one would cancel it unseen.
  const goTo = (path: string) => {
    if (shownPath() !== path) navigate(path);
  };
  if (!models) {
    console.log('No model found, navigating to download page');
    goTo('/auth/download');
  } else {
    console.log('4');
    goTo('/private/dashboard');
  }
}

/**
 * The in-app address of a link "harkwell://<route>?<query>", always from the root of the UI
 * and only for one of its own routes; null for anything else (another scheme, another
 * origin, an unknown path).
 */
export function deepLinkTarget(link: unknown, origin = 'http://ui.invalid'): string | null {
  if (typeof link !== 'string' || !link.startsWith(SCHEME_PREFIX)) return null;
  const rest = link.slice(SCHEME_PREFIX.length);
  let url: URL;
  try {
    url = new URL('/' + rest.replace(/^[/\\]+/, ''), origin);
  } catch {
    return null;
  }
  if (url.origin !== new URL(origin).origin) return null;
  const path = url.pathname.length > 1 ? url.pathname.replace(/\/$/, '') : url.pathname;
  if (!(ROUTES as readonly string[]).includes(path)) return null;
  return path + url.search + url.hash;
}

export const LAUNCH_LINK_READ = 'harkwell.launch-link-read';

/**
 * The link that launched the application arrives before any page listens, so it is asked for
 * once per process (a reload keeps the session storage and does not follow it again).
 */
export async function takeLaunchLink(
  storage: Pick<Storage, 'getItem' | 'setItem'>,
  getCurrent: () => Promise<string[] | null>,
): Promise<string | undefined> {
  if (storage.getItem(LAUNCH_LINK_READ)) return undefined;
  storage.setItem(LAUNCH_LINK_READ, '1');
  const links = await getCurrent();
  return links?.[0];
}
