import tailwindcss from '@tailwindcss/vite';
import { sveltekit } from '@sveltejs/kit/vite';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

export default defineConfig(({ mode }) => ({
  plugins: [tailwindcss(), sveltekit()],
  server: { port: 1420, strictPort: true },
  build: {
    // Terser packs the scripts smaller than esbuild does (the UI is stored in the executable).
    minify: 'terser',
    // The editor's packages define every extension at the top level (Node.create(...) and so on),
    // which the bundler must otherwise keep even when nothing uses it: such definitions are pure.
    rollupOptions: { treeshake: { manualPureFunctions: ['Node.create', 'Mark.create', 'Extension.create'] } },
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'jsdom',
    // Run through the build's resolution, so the link mark gets the same URL finder as in the UI.
    server: { deps: { inline: ['@tiptap/starter-kit', '@tiptap/extension-link'] } },
  },
  resolve: {
    // The editor makes no automatic links: its link mark gets a URL finder that finds none.
    alias: { linkifyjs: fileURLToPath(new URL('./src/lib/note/page/noUrlFinder.ts', import.meta.url)) },
    // Component tests mount Svelte in jsdom: take the browser build of svelte there.
    ...(mode === 'test' ? { conditions: ['browser'] } : {}),
  },
}));
