import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { kSelectionKey, opensOnList, startFrame } from "./frame";

const kEntry = "/assets/entry.js";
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

  it("asks for the script at once without a frame", () => {
    page(false);
    location.hash = "#/projects";
    startFrame(opensOnList, kEntry, kSelectionKey);
    expect(entries()).toEqual([["module", kEntry]]);
  });

  it("keeps the frame on the list and asks for the script once it has been shown", async () => {
    page(true);
    location.hash = "#/projects";
    startFrame(opensOnList, kEntry, kSelectionKey);
    expect(document.querySelectorAll("[data-testid=project-row]")).toHaveLength(1);
    expect(document.getElementById("first-projects")).not.toBeNull();
    expect(entries()).toEqual([]);
    // The scrollers stay still while the frame is on its way to the screen.
    expect(still()).toBe(true);
    await vi.advanceTimersByTimeAsync(40);
    expect(entries()).toEqual([["module", kEntry]]);
    expect(still()).toBe(false);
  });

  it("takes the list out of a window opening on another screen", () => {
    page(true);
    location.hash = "#/settings";
    startFrame(opensOnList, kEntry, kSelectionKey);
    expect(document.getElementById("root")?.childNodes).toHaveLength(0);
    expect(document.getElementById("first-projects")).toBeNull();
    expect(still()).toBe(false);
    expect(entries()).toEqual([["module", kEntry]]);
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
    startFrame(opensOnList, kEntry, kSelectionKey);
    expect(classes()).toEqual(expected);
  });
});
