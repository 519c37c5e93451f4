import tailwindcss from '@tailwindcss/vite';
import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig(({ mode }) => ({
  plugins: [tailwindcss(), sveltekit()],
  server: { port: 1420, strictPort: true },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'jsdom',
    // Component tests mount whole pages; a loaded 2-core machine needs more than the default 5 s.
    testTimeout: 30_000,
  },
  // Component tests mount Svelte in jsdom: take the browser build of svelte there.
  resolve: mode === 'test' ? { conditions: ['browser'] } : undefined,
}));
