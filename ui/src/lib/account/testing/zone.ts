// Runs test code in a chosen time zone: Node reads TZ again whenever it changes.
const env = (globalThis as unknown as { process: { env: Record<string, string | undefined> } }).process.env;

export function inZone<T>(zone: string, body: () => T): T {
  const previous = env.TZ;
  env.TZ = zone;
  try {
    return body();
  } finally {
    if (previous === undefined) delete env.TZ;
    else env.TZ = previous;
  }
}
