// @vitest-environment node
// The built bundle as the desktop embeds it: its page must pass the
// content-security policy (one inline script, the frame start, which the
// desktop's build admits by its hash; only our own files) and its first
// script must stay small, since the window waits for it.
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { describe, expect, it } from "vitest";

const dist = process.env.MORVALIX_UI_DIST;
const MAX_INITIAL_BROTLI = 350 * 1024;

describe.skipIf(!dist)("the built bundle", () => {
  const html = dist ? readFileSync(join(dist, "index.html"), "utf8") : "";

  // The one script file the page names, which its start asks for.
  const entry = /"\/(assets\/[^"]+\.js)"/.exec(html)?.[1];

  it("has the product's title, the frame start as its one script, and no outside origin", () => {
    expect(html).toContain("<title>Halvorek</title>");
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    const [, attrs, body] = scripts[0]!;
    expect(attrs!.trim()).toBe("");
    expect(body).toMatch(/^\(function startFrame\(/);
    expect(body).toContain(`"/${entry}"`);
    expect(readdirSync(join(dist!, "assets"))).toContain(entry!.slice("assets/".length));
    expect(html).not.toMatch(/\bon[a-z]+=/i);
    expect(html).not.toMatch(/https?:\/\//);
  });

  it("keeps the initial script within its budget, compressed", () => {
    const bytes = readFileSync(join(dist!, entry!));
    const size = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
    expect(size).toBeLessThan(MAX_INITIAL_BROTLI);
    // Brotli at quality 11 takes a second or two alone and several times
    // that on a loaded machine, past Vitest's 5 s default.
  }, 60_000);

  it("bundles its fonts as woff2 only", () => {
    const assets = readdirSync(join(dist!, "assets"));
    const fonts = assets.filter((f) => /\.(woff2?|ttf|otf|eot)$/.test(f));
    expect(fonts.length).toBeGreaterThanOrEqual(4);
    expect(fonts.every((f) => f.endsWith(".woff2"))).toBe(true);
    expect(fonts.every((f) => /-(latin|latin-ext)-\d+-normal-/.test(f))).toBe(true);
  });
});
