// The browser tests: the production build in headless Chromium with the fake shell.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.mjs'],
    globalSetup: ['e2e/build_console.mjs'],
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
