import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The shell serves dist/ from its own scheme under a policy that forbids inline scripts,
// so paths stay relative and nothing is inlined into index.html.
export default defineConfig({
  base: "./",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    // The page loads from the program's own files, not a network: the main window split into a
    // chunk of its own showed 130-370 ms later than as part of the first one.
    chunkSizeWarningLimit: 800,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // A guard against a test that hangs, not a time limit: on a loaded machine the screen tests
    // that type many keys take several seconds.
    testTimeout: 30_000,
  },
});
