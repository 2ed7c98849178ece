import { defineConfig } from 'vitest/config';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { svelteTesting } from '@testing-library/svelte/vite';

export default defineConfig({
  // svelteTesting acts only under Vitest: the browser build of Svelte and auto-cleanup.
  plugins: [svelte(), svelteTesting()],
  build: {
    // One script and one style sheet, served from the program itself.
    assetsInlineLimit: 0,
    modulePreload: false,
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    // A guard against a test that hangs, not a speed target: on a machine loaded several
    // times over, a test that renders the log's 200 lines in jsdom took more than 5 s.
    testTimeout: 30_000,
  },
});
