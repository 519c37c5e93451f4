// Stand-ins for the navigation and the toasts, shared by the note page's test files, which
// mock '$app/navigation' and 'svelte-sonner' with them.
import { vi } from 'vitest';

export const spies = {
  invalidateAll: vi.fn(async () => {}),
  goto: vi.fn(async (_url: string) => {}),
  toastError: vi.fn(),
  toastInfo: vi.fn(),
};

export const navigationMock = () => ({
  invalidateAll: () => spies.invalidateAll(),
  goto: (url: string) => spies.goto(url),
});
export const sonnerMock = () => ({
  toast: { error: (m: string) => spies.toastError(m), info: (m: string) => spies.toastInfo(m) },
});
