import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The page is built into ../dist, which the desktop program embeds and serves.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    // One script bundle and one style sheet; the phone screen stays a lazily loaded chunk.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 1500,
  },
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  test: {
    include: ["tests/unit/**/*.test.ts", "tests/unit/**/*.test.tsx"],
    environment: "node",
    // Each case loads the page's modules afresh (the catalogues among them), which takes seconds
    // on a shared two-core machine while builds run beside it.
    testTimeout: 30000,
  },
});
