/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import { corvaneIcons } from './build/icons';

export default defineConfig({
  // React's automatic runtime through esbuild: no Babel step, a quicker install and build.
  esbuild: { jsx: 'automatic' },
  plugins: [corvaneIcons()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The content security policy allows data: images, but every asset is a file of its own so
    // that browsers cache it for a year under its hashed name.
    assetsInlineLimit: 0,
    // No source maps in the executable.
    sourcemap: false,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 800,
  },
  server: {
    proxy: { '/api': process.env.KELDRA_DEV_API ?? 'http://127.0.0.1:8080' },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    setupFiles: ['./build/test-globals.ts'],
    // Worker threads start cheaper than forked processes, and two of them keep the tests within
    // their time limit on a small or busy machine, where ctest runs other tests beside them.
    pool: 'threads',
    poolOptions: { threads: { minThreads: 1, maxThreads: 2 } },
  },
});
