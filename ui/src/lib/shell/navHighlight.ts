// Which sidebar link is highlighted. A click on one moves it; so does reaching either page
// another way (a link, the tray, a meeting reminder), else the highlight would name a page
// that is not shown. Other pages (a note) leave it where it was.
export type NavLink = 'Dashboard' | 'Calendar';

const PAGES: Record<string, NavLink> = { '/private/dashboard': 'Dashboard', '/private/calendar': 'Calendar' };

export function navLinkFor(pathname: string, current: NavLink): NavLink {
  const path = pathname.length > 1 ? pathname.replace(/\/+$/, '') : pathname;
  return Object.hasOwn(PAGES, path) ? PAGES[path] : current;
}
