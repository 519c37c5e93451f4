import { defineConfig } from 'vitest/config';

// The real window: build/harkwell in its test mode, driven over WebDriver on a private
// desktop (see e2e/window/desktop.ts).
export default defineConfig({
  test: {
    include: ['e2e/window/**/*.window.ts'],
    environment: 'node',
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
