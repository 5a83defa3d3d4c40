/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { connectionPlugin } from "./dev/connection";

// The Latin faces the first screen draws with, asked for beside the first
// script: there when the list is first laid out, so the list is not laid out
// again as each one arrives. The other ranges come only when a page uses them.
function preloadFonts(): Plugin {
  const first = /\/(inter-latin-(400|500|600)|jetbrains-mono-latin-400)-normal-[^/]*\.woff2$/;
  return {
    name: "morvalix-preload-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        return Object.keys(ctx.bundle ?? {})
          .filter((file) => first.test(`/${file}`))
          .sort()
          .map((file) => ({
            tag: "link",
            attrs: { rel: "preload", as: "font", type: "font/woff2", href: `/${file}`, crossorigin: "" },
            injectTo: "head" as const,
          }));
      },
    },
  };
}

const dev = { host: "localhost", port: 1420, strictPort: true, allowedHosts: ["localhost"] };

export default defineConfig({
  plugins: [react(), tailwindcss(), connectionPlugin(), preloadFonts()],
  // The bundle is served from the desktop's own scheme at its root.
  base: "/",
  server: dev,
  preview: dev,
  build: {
    target: "es2022",
    // The desktop's content-security policy admits our own files and
    // hashes only: no inline script, no polyfill injected into the page.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.{ts,tsx}", "dev/**/*.test.ts"],
    setupFiles: ["src/test-setup.ts"],
    // The suite runs beside the native test binaries on every core: a case
    // that renders a screen and waits for its events can pass 5 s there
    // without anything being wrong.
    testTimeout: 20000,
  },
});
