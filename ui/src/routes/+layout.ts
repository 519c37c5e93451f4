// The UI runs only in the desktop web view (or a browser against the devhost): no server rendering.
export const ssr = false;
export const prerender = false;
