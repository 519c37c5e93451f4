// Stands in for the URL finder (linkifyjs) that the editor's link mark brings along. The editor
// makes no automatic links: typed or pasted text that looks like an address stays text; links
// come only from markdown link syntax and <a> elements, which the link mark reads itself. So
// the finder finds nothing, and its 60 kB (a list of every top-level domain) stay out of the UI.
// The build points the package's name here (vite.config.ts).

export function find(): never[] {
  return [];
}

export function tokenize(): never[] {
  return [];
}

export function registerCustomProtocol(): void {}

export function reset(): void {}
