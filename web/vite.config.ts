/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// Community addresses are build-time settings; they must equal the core's.
const link = (name: string, fallback: string): string => JSON.stringify(process.env[name] || fallback);

export default defineConfig({
  publicDir: '.cache/public',
  define: {
    __TORVI_LINK_WEBSITE__: link('TORVI_LINK_WEBSITE', 'https://torvikalde.com/'),
    __TORVI_LINK_PAGE__: link('TORVI_LINK_PAGE', 'https://www.facebook.com/torvikalde'),
    __TORVI_LINK_GROUP__: link('TORVI_LINK_GROUP', 'https://www.facebook.com/groups/torvikalde'),
    __TORVI_LINK_ANDROID__: link('TORVI_LINK_ANDROID', 'https://cdn.torvikalde.com/android/TorviKalde.apk'),
  },
  server: { port: 1420, strictPort: true, host: '127.0.0.1' },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.ts'],
    setupFiles: ['tests/unit/setup.ts'],
  },
});
