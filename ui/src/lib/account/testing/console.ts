// Captures the console for a test: what was written, and a check that no secret appears.
import { vi } from 'vitest';

export interface ConsoleLog {
  lines: { level: string; text: string }[];
  has(level: string, start: string): boolean;
  /** Fails when any written text contains one of the values. */
  expectNone(values: string[]): void;
}

function render(arg: unknown): string {
  if (typeof arg === 'string') return arg;
  if (arg instanceof Error) return `${arg.name}: ${arg.message}`;
  try {
    return JSON.stringify(arg);
  } catch {
    return String(arg);
  }
}

export function captureConsole(): ConsoleLog {
  const lines: { level: string; text: string }[] = [];
  for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      lines.push({ level, text: args.map(render).join(' ') });
    });
  }
  return {
    lines,
    has: (level, start) => lines.some((l) => l.level === level && l.text.startsWith(start)),
    expectNone(values) {
      for (const line of lines) {
        for (const v of values) {
          if (line.text.includes(v)) throw new Error(`the console shows a secret: ${line.level} ${line.text}`);
        }
      }
    },
  };
}
