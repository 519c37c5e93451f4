import tailwindcss from '@tailwindcss/vite';
import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vitest/config';

export default defineConfig(({ mode }) => ({
  plugins: [tailwindcss(), sveltekit()],
  server: { port: 1420, strictPort: true },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'jsdom',
  },
  // Component tests mount Svelte in jsdom: take the browser build of svelte there.
  resolve: mode === 'test' ? { conditions: ['browser'] } : undefined,
}));
