/// <reference types="vitest/config" />
import { defineConfig, type Plugin, type Rollup } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { Activity, Bot, Command, Cpu, FolderPlus, MoreHorizontal, Server, Users, type LucideIcon } from "lucide-react";
import { connectionPlugin } from "./dev/connection";
import { pseudoOutsideHosts, scopePseudoReset } from "./dev/pseudo";
import { kSelectionKey, opensOnList, startFrame } from "./src/app/frame";
import { screens } from "./src/app/screens";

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

// The parts of the projects screen's first frame that the desktop draws
// into the index page before the script has run (the sidebar's screens, the
// icons' markup with "@class@" where a use's classes go), taken from the
// interface's own sources so that the two draw the same frame.
function firstFrameParts(): Plugin {
  const icon = (i: LucideIcon) => renderToStaticMarkup(createElement(i, { "aria-hidden": true, className: "@class@" }));
  const icons: Record<string, LucideIcon> = {
    "folder-plus": FolderPlus,
    command: Command,
    "more-horizontal": MoreHorizontal,
    server: Server,
    cpu: Cpu,
    bot: Bot,
    activity: Activity,
    users: Users,
  };
  return {
    name: "morvalix-first-frame",
    apply: "build",
    generateBundle() {
      const parts = {
        screens: screens.map((s) => ({ id: s.id, title: s.title, icon: `screen-${s.id}` })),
        icons: {
          ...Object.fromEntries(Object.entries(icons).map(([name, i]) => [name, icon(i)])),
          ...Object.fromEntries(screens.map((s) => [`screen-${s.id}`, icon(s.icon)])),
        },
      };
      this.emitFile({ type: "asset", fileName: "first-frame.json", source: JSON.stringify(parts) });
    },
  };
}

// The chunks the entry imports as soon as it has run (React's tree, see
// main.tsx) and what those import in turn, the entry itself left out.
function atOnce(bundle: Rollup.OutputBundle, entry: string): string[] {
  const mount = Object.values(bundle).find(
    (c): c is Rollup.OutputChunk => c.type === "chunk" && c.moduleIds.some((m) => m.endsWith("/src/app/mount.tsx")),
  );
  if (!mount) throw new Error("the bundle has no chunk for app/mount");
  const found = new Set<string>();
  const visit = (file: string) => {
    if (file === entry || found.has(file)) return;
    found.add(file);
    const chunk = bundle[file];
    if (chunk?.type === "chunk") chunk.imports.forEach(visit);
  };
  visit(mount.fileName);
  return [...found];
}

// The first script is asked for by the page's frame start (app/frame), run
// inline at the end of the page: over a frame the desktop drew, only once
// that frame is on screen, as the engine paints a page only once it has
// been parsed whole and a script that came sooner held its thread; without
// one, at once.
function frameStart(): Plugin {
  return {
    name: "morvalix-frame-start",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        const entry = /<script type="module" crossorigin src="([^"]+)"><\/script>\s*/;
        const src = html.match(entry)?.[1];
        if (!src) throw new Error("the index page has no entry script");
        const imported = atOnce(ctx.bundle ?? {}, src.replace(/^\//, "")).map((file) => `/${file}`);
        const args = [opensOnList, JSON.stringify(src), JSON.stringify(imported), JSON.stringify(kSelectionKey)];
        const start = `(${startFrame})(${args.join(", ")});`;
        return html.replace(entry, "").replace("</body>", () => `<script>${start}</script>\n  </body>`);
      },
    },
  };
}

// The reset of ::before and ::after only where those boxes are drawn (see
// dev/pseudo): for every element, it made the engine style two pseudo-
// elements that have no content. Before the sheet is inlined.
function scopedPseudoReset(): Plugin {
  return {
    name: "morvalix-scoped-pseudo-reset",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        const sheet = file.type === "asset" && file.fileName.endsWith(".css");
        if (sheet) file.source = scopePseudoReset(String(file.source));
        const text = sheet ? String(file.source) : file.type === "chunk" ? file.code : "";
        if (pseudoOutsideHosts(text, sheet)) {
          throw new Error(`${file.fileName} draws ::before or ::after outside the reset's hosts (dev/pseudo.ts)`);
        }
      }
    },
  };
}

// The style sheet goes into the index page itself: a sheet still loading
// holds the page's first layout, and the drawn frame waited for it. Its
// link stays, disabled (neither fetched nor applied), for the loader of the
// later screens' code, which otherwise fetches the sheet again before each.
function inlineStyles(): Plugin {
  return {
    name: "morvalix-inline-styles",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      const page = bundle["index.html"];
      if (!page || page.type !== "asset" || typeof page.source !== "string") return;
      let html = page.source;
      for (const file of Object.values(bundle)) {
        if (file.type !== "asset" || !file.fileName.endsWith(".css")) continue;
        const link = `<link rel="stylesheet" crossorigin href="/${file.fileName}">`;
        if (!html.includes(link)) continue;
        html = html.replace(link, () => `<style>${String(file.source)}</style>${link.replace(">", " disabled>")}`);
      }
      page.source = html;
    },
  };
}

const dev = { host: "localhost", port: 1420, strictPort: true, allowedHosts: ["localhost"] };

export default defineConfig({
  plugins: [react(), tailwindcss(), connectionPlugin(), preloadFonts(), firstFrameParts(), frameStart(), scopedPseudoReset(), inlineStyles()],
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
    // without anything being wrong, and a form typed key by key or a first
    // import of a screen's code took past 20 s at a load of five per core.
    testTimeout: 40000,
    hookTimeout: 40000,
  },
});
