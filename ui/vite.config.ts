/// <reference types="vitest" />
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// The page shows the program's version: the CMake project's, handed in by the build as
// ORV_VERSION, or read from the project file when the page is built or tested on its own.
function projectVersion(): string {
  if (process.env.ORV_VERSION) return process.env.ORV_VERSION;
  const cmake = readFileSync(fileURLToPath(new URL('../CMakeLists.txt', import.meta.url)), 'utf8');
  const m = /project\s*\([^)]*\bVERSION\s+([0-9][0-9.]*)/i.exec(cmake);
  if (!m) throw new Error('version: no VERSION in the project() call of CMakeLists.txt');
  return m[1];
}

export default defineConfig({
  plugins: [react()],
  define: { __APP_VERSION__: JSON.stringify(projectVersion()) },
  build: { outDir: 'dist', emptyOutDir: true, target: 'es2020', chunkSizeWarningLimit: 2000 },
  test: {
    environment: 'jsdom',
    include: ['test/**/*.test.{ts,tsx}'],
    setupFiles: ['test/setup.ts'],
    restoreMocks: true,
    testTimeout: 20000,
  },
});
