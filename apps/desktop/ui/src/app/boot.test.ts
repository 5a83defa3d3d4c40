import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ProjectList } from "../api/types";

// Each case decides how the first projects request ends.
const server = vi.hoisted(() => ({
  calls: 0,
  settle: null as null | { resolve: (v: ProjectList) => void; reject: (e: unknown) => void },
  connect: null as null | (() => void),
}));
vi.mock("../api/client", () => ({
  connection: () =>
    new Promise<void>((resolve) => {
      server.connect = resolve;
    }),
  api: {
    projects: () => {
      server.calls += 1;
      return new Promise<ProjectList>((resolve, reject) => {
        server.settle = { resolve, reject };
      });
    },
  },
}));

import {
  afterFrame,
  beforeFirstRender,
  firstListDrawn,
  followersMounted,
  kFrameWaitMs,
  kRenderWaitMs,
  kStartupWaitMs,
  resetStartupForTest,
  startWindow,
  startupDone,
  streamMayOpen,
  takeEarlyPaletteKey,
  takeFirstProjects,
} from "./boot";
import { opensOnList } from "./frame";

const list = { projects: [] } as unknown as ProjectList;

// Lets the promise callbacks, two frames and a queued task run.
async function settleTurns() {
  await vi.advanceTimersByTimeAsync(40);
}

describe("the window's start", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "Date"] });
    resetStartupForTest();
    server.calls = 0;
    server.settle = null;
    server.connect = null;
  });
  afterEach(() => {
    resetStartupForTest();
    vi.useRealTimers();
  });

  it("starts everything at once in a page that never started the window", () => {
    expect(startupDone()).toBe(true);
    expect(streamMayOpen()).toBe(true);
    expect(takeFirstProjects()).toBeNull();
    expect(server.calls).toBe(0);
  });

  it("asks for the list once, hands the promise out once, and waits for the list to be drawn", async () => {
    startWindow("#/projects");
    startWindow("#/projects");
    expect(server.calls).toBe(1);
    const first = takeFirstProjects();
    expect(first).not.toBeNull();
    expect(takeFirstProjects()).toBeNull();

    server.settle!.resolve(list);
    await expect(first).resolves.toBe(list);
    await settleTurns();
    // The answer alone does not start the rest: the list has to be on screen.
    expect(startupDone()).toBe(false);
    firstListDrawn();
    expect(startupDone()).toBe(false);
    // One frame is not enough: the list's frame is shown only once the next begins.
    await vi.advanceTimersByTimeAsync(17);
    expect(startupDone()).toBe(false);
    await settleTurns();
    expect(startupDone()).toBe(true);
    // The stream waits for the followers that read it, mounted after the list.
    expect(streamMayOpen()).toBe(false);
    followersMounted();
    expect(streamMayOpen()).toBe(true);
  });

  it.each([
    ["opened on another screen, once the list is answered", "#/settings", "answer"],
    ["opened on a project's home, once the list is answered", "#/projects/p1", "answer"],
    ["the first request failed", "#/projects", "refuse"],
  ])("starts the rest when %s", async (_name, hash, outcome) => {
    startWindow(hash);
    expect(startupDone()).toBe(false);
    if (outcome === "answer") server.settle!.resolve(list);
    else server.settle!.reject(new Error("server_not_running"));
    await settleTurns();
    expect(startupDone()).toBe(true);
  });

  it("starts the rest after its wait when the list does not come", async () => {
    startWindow("");
    await vi.advanceTimersByTimeAsync(kStartupWaitMs - 50);
    expect(startupDone()).toBe(false);
    await vi.advanceTimersByTimeAsync(100);
    expect(startupDone()).toBe(true);
  });

  it.each([
    ["on the list once the list is answered, not before", "#/projects", ["connect", "answer"], 20],
    ["on the list once its request failed", "#/projects", ["refuse"], 10],
    ["elsewhere once the connection answered", "#/settings", ["connect"], 10],
    ["after its wait when nothing answers", "#/projects", [], kRenderWaitMs],
  ])("lets the first render start %s", async (_name, hash, steps, waited) => {
    startWindow(hash);
    let started = -1;
    const t0 = Date.now();
    void beforeFirstRender().then(() => {
      started = Date.now() - t0;
    });
    // Each step ten milliseconds after the one before.
    for (const step of steps) {
      await vi.advanceTimersByTimeAsync(10);
      expect(started).toBe(-1);
      if (step === "connect") server.connect!();
      if (step === "answer") server.settle!.resolve(list);
      if (step === "refuse") server.settle!.reject(new Error("server_not_running"));
    }
    await vi.advanceTimersByTimeAsync(kRenderWaitMs);
    expect(started).toBeGreaterThanOrEqual(waited);
    expect(started).toBeLessThanOrEqual(waited + 10);
  });

  it("draws the list in its own faces: the first render waits for them, not for one that fails", async () => {
    const loads: { resolve: () => void; reject: (e: unknown) => void }[] = [];
    Object.defineProperty(document, "fonts", {
      configurable: true,
      value: { load: () => new Promise<void>((resolve, reject) => loads.push({ resolve, reject })) },
    });
    try {
      startWindow("#/projects");
      let started = false;
      void beforeFirstRender().then(() => {
        started = true;
      });
      server.settle!.resolve(list);
      await vi.advanceTimersByTimeAsync(10);
      expect(loads.length).toBeGreaterThan(1);
      expect(started).toBe(false);
      loads[0]!.reject(new Error("no face"));
      for (const l of loads.slice(1)) l.resolve();
      await vi.advanceTimersByTimeAsync(0);
      expect(started).toBe(true);
    } finally {
      delete (document as { fonts?: unknown }).fonts;
    }
  });

  it("renders at once in a page that never started the window", async () => {
    let done = false;
    void beforeFirstRender().then(() => {
      done = true;
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(true);
  });

  it("keeps a Ctrl+K pressed before the palette's code came, and only until the palette listens", () => {
    startWindow("#/projects");
    const press = () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "k", ctrlKey: true, cancelable: true }));
    press();
    expect(takeEarlyPaletteKey()).toBe(true);
    // Once the palette listens, a press is its own and is not kept here.
    press();
    expect(takeEarlyPaletteKey()).toBe(false);
    resetStartupForTest();
    startWindow("#/projects");
    // Pressed twice, the palette would have opened and closed again.
    press();
    press();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "j", ctrlKey: true }));
    expect(takeEarlyPaletteKey()).toBe(false);
  });

  it("lets a frame come before React's tree is run, and waits for none in a window that draws none", async () => {
    let settled = false;
    void afterFrame().then(() => (settled = true));
    let framed = false;
    requestAnimationFrame(() => {
      // Within the frame's own callbacks the frame has not been drawn yet.
      framed = true;
      expect(settled).toBe(false);
    });
    await vi.advanceTimersByTimeAsync(20);
    expect(framed).toBe(true);
    expect(settled).toBe(true);

    const raf = vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    settled = false;
    void afterFrame().then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(kFrameWaitMs - 1);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toBe(true);
    raf.mockRestore();
  });

  it.each([
    ["", true],
    ["#/", true],
    ["#/projects", true],
    ["#/projects?add=1", true],
    ["#/projects/p1", false],
    ["#/settings", false],
    ["#/chat/t1", false],
  ])("knows whether %j opens on the projects list", (hash, expected) => {
    expect(opensOnList(hash)).toBe(expected);
  });
});
