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
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // A guard against a test that hangs, not a time limit: on a loaded machine the screen tests
    // that type many keys take several seconds.
    testTimeout: 30_000,
  },
});
