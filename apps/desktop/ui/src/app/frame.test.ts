import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { kSelectionKey, opensOnList, startFrame } from "./frame";

const kEntry = "/assets/entry.js";
const kImported = ["/assets/mount.js", "/assets/react.js"];
const kLink = "flex h-8 text-muted hover:text-fg";

// The page as the desktop serves it: the frame in the root and the list it
// was drawn from beside it, or the bundle's own empty root.
function page(drawn: boolean) {
  document.head.innerHTML = drawn ? `<style id="first-frame-still">#root main { overflow: hidden }</style>` : "";
  document.body.innerHTML = drawn
    ? `<div id="root"><nav><a class="${kLink}" href="#/projects/a%20b%2Fc">a b/c</a>` +
      `<a class="${kLink}" href="#/projects/other">other</a><a class="${kLink}" href="#/settings">Settings</a></nav>` +
      `<main><table><tr data-testid="project-row"></tr></table></main></div>` +
      `<script type="application/json" id="first-projects">{"projects":[]}</script>`
    : `<div id="root"></div>`;
}

const still = () => document.getElementById("first-frame-still") !== null;
const entries = () => [...document.head.querySelectorAll("script")].map((s) => [s.type, s.getAttribute("src")]);
const preloads = () =>
  [...document.head.querySelectorAll("link")].map((l) => [l.rel, l.getAttribute("href"), l.getAttribute("crossorigin")]);
const asked = [
  ["modulepreload", kImported[0], ""],
  ["modulepreload", kImported[1], ""],
];
const classes = () => [...document.querySelectorAll("nav a")].map((a) => a.className);

describe("the page's start over the desktop's frame", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["requestAnimationFrame", "setTimeout"] });
    localStorage.clear();
  });
  afterEach(() => {
    vi.useRealTimers();
    location.hash = "";
  });

  it("asks for the script and what it imports at once without a frame", () => {
    page(false);
    location.hash = "#/projects";
    startFrame(opensOnList, kEntry, kImported, kSelectionKey);
    expect(entries()).toEqual([["module", kEntry]]);
    expect(preloads()).toEqual(asked);
  });

  it("keeps the frame on the list and asks for the script once it has been shown", async () => {
    page(true);
    location.hash = "#/projects";
    localStorage.setItem(kSelectionKey, "other");
    startFrame(opensOnList, kEntry, kImported, kSelectionKey);
    expect(document.querySelectorAll("[data-testid=project-row]")).toHaveLength(1);
    expect(document.getElementById("first-projects")).not.toBeNull();
    expect(entries()).toEqual([]);
    expect(preloads()).toEqual([]);
    expect(still()).toBe(true);
    await vi.advanceTimersByTimeAsync(40);
    expect(entries()).toEqual([["module", kEntry]]);
    expect(preloads()).toEqual(asked);
    // The scrollers stay still until the script's first render replaces
    // the frame; the selection the start drew into it is no such render.
    expect(classes()).toContain(`${kLink} text-fg`);
    expect(still()).toBe(true);
    document.getElementById("root")!.replaceChildren(document.createElement("nav"));
    await Promise.resolve();
    expect(still()).toBe(false);
  });

  it.each([
    ["a wheel", () => new WheelEvent("wheel", { deltaY: 40 })],
    ["a key", () => new KeyboardEvent("keydown", { key: "PageDown" })],
  ])("lets the scrollers scroll at %s before the script's render", async (_, event) => {
    page(true);
    location.hash = "#/projects";
    startFrame(opensOnList, kEntry, kImported, kSelectionKey);
    await vi.advanceTimersByTimeAsync(40);
    expect(still()).toBe(true);
    window.dispatchEvent(event());
    expect(still()).toBe(false);
    // Nothing is left listening: the render finds nothing more to do.
    document.head.append(Object.assign(document.createElement("style"), { id: "first-frame-still" }));
    window.dispatchEvent(event());
    document.getElementById("root")!.replaceChildren();
    await Promise.resolve();
    expect(still()).toBe(true);
  });

  it("takes the list out of a window opening on another screen", () => {
    page(true);
    location.hash = "#/settings";
    startFrame(opensOnList, kEntry, kImported, kSelectionKey);
    expect(document.getElementById("root")?.childNodes).toHaveLength(0);
    expect(document.getElementById("first-projects")).toBeNull();
    expect(still()).toBe(false);
    expect(entries()).toEqual([["module", kEntry]]);
    expect(preloads()).toEqual(asked);
  });

  it.each([
    ["a b/c", [`${kLink} text-fg`, kLink, kLink]],
    ["other", [kLink, `${kLink} text-fg`, kLink]],
    ["gone", [kLink, kLink, kLink]],
    // A stored id that reads as a selector matches no link.
    ['"] a, a[href', [kLink, kLink, kLink]],
    [null, [kLink, kLink, kLink]],
  ])("draws the selection %j as the sidebar does", (selected, expected) => {
    page(true);
    location.hash = "";
    if (selected !== null) localStorage.setItem(kSelectionKey, selected);
    startFrame(opensOnList, kEntry, kImported, kSelectionKey);
    expect(classes()).toEqual(expected);
  });
});
