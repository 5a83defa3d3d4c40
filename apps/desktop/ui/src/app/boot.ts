// The window's start: what its first screen needs is asked for before the
// rest of the script has run, and what it does not need waits until that
// screen is drawn. The projects list's request leaves while React and the
// shell are still being evaluated; the status bar's routes, the event stream
// and the followers start once the list is on screen (or its request has
// failed, or the window opened elsewhere), so that their answers do not queue
// in front of the list's on the page's one thread.
import { useSyncExternalStore } from "react";
import { api, connection } from "../api/client";
import type { ProjectList } from "../api/types";
import { opensOnList } from "./frame";

// The start's steps on the page's own clock, read by the projects
// benchmark to say where a slow window's time went.
export function mark(step: "start" | "evaluated" | "connected" | "render" | "list") {
  if (typeof performance !== "undefined" && performance.mark) performance.mark(`morvalix:${step}`);
}

// The longest the first render waits for the list (or the connection).
export const kRenderWaitMs = 250;

// Past this the rest starts anyway: a list that is slow to come must not
// leave the status bar and the stream waiting on it.
export const kStartupWaitMs = 1500;

type Phase = "idle" | "waiting" | "done";

let phase: Phase = "idle";
let followers = false;
let first: Promise<ProjectList> | null = null;
let connected: Promise<void> = Promise.resolve();
let renderable: Promise<void> = Promise.resolve();
let timer: ReturnType<typeof setTimeout> | null = null;
const listeners = new Set<() => void>();

function finish() {
  if (phase !== "waiting") return;
  phase = "done";
  if (timer) clearTimeout(timer);
  timer = null;
  for (const fn of [...listeners]) fn();
}

// Called once, by the page's entry, before React is loaded.
// The command palette's code comes with the rest, after the first list: a
// Ctrl+K pressed before then is kept here, and the palette opens once it
// has mounted.
let paletteAsked = false;
let paletteUp = false;
function earlyPaletteKey(e: KeyboardEvent) {
  if (paletteUp || !(e.ctrlKey || e.metaKey) || e.key.toLowerCase() !== "k") return;
  e.preventDefault();
  paletteAsked = !paletteAsked;
}

// The palette has mounted and listens itself: whether a Ctrl+K came before.
export function takeEarlyPaletteKey(): boolean {
  paletteUp = true;
  if (typeof window !== "undefined") window.removeEventListener("keydown", earlyPaletteKey);
  const asked = paletteAsked;
  paletteAsked = false;
  return asked;
}

// The faces the first screen is drawn in, decoded while the script runs and
// the list is on its way: a face still loading when the list is first laid
// out is drawn in a fallback face, and the whole page is laid out again when
// it comes. A face that fails to load is drawn in the fallback, as before.
const kFirstFaces = ["400 14px Inter", "500 14px Inter", "600 14px Inter", "400 12px 'JetBrains Mono'"];
function firstFaces(): Promise<void> {
  if (typeof document === "undefined" || !document.fonts?.load) return Promise.resolve();
  return Promise.all(kFirstFaces.map((f) => document.fonts.load(f).catch(() => []))).then(() => {});
}

// Runs fn once the document has been parsed whole, at once when it has: the
// first script may run before (it loads beside the parsing), and what it
// starts reads the whole page.
export function whenParsed(fn: () => void) {
  if (typeof document === "undefined" || document.readyState !== "loading") fn();
  else document.addEventListener("DOMContentLoaded", fn, { once: true });
}

// The longest the entry waits for a frame before React's tree is run: a
// window that is not shown draws none.
export const kFrameWaitMs = 100;

// Resolves in a task after the next frame, or after kFrameWaitMs without
// one. The entry and React's tree run in two tasks with a frame between
// them: run in one, the frame after the start's hand-over waited for both
// (some 40 ms of the page's thread), and frames came again only after.
export function afterFrame(): Promise<void> {
  return new Promise((r) => {
    const done = () => r();
    if (typeof requestAnimationFrame !== "undefined") requestAnimationFrame(() => setTimeout(done, 0));
    setTimeout(done, kFrameWaitMs);
  });
}

// The list the desktop drew the window's first frame from, in a data block
// beside the root: null in a browser, without projects, or when the server
// did not answer the desktop in time.
let drawn: ProjectList | null = null;

function drawnList(): ProjectList | null {
  if (typeof document === "undefined") return null;
  const block = document.getElementById("first-projects");
  if (!block) return null;
  block.remove();
  try {
    const list = JSON.parse(block.textContent ?? "") as ProjectList;
    return Array.isArray(list?.projects) ? list : null;
  } catch {
    return null;
  }
}

export function startWindow(hash = typeof location === "undefined" ? "" : location.hash) {
  if (phase !== "idle") return;
  phase = "waiting";
  mark("start");
  if (typeof window !== "undefined" && !paletteUp) window.addEventListener("keydown", earlyPaletteKey);
  const onList = opensOnList(hash);
  // A window opening elsewhere came without the list: the page's frame
  // start took it out.
  drawn = drawnList();
  first = drawn ? Promise.resolve(drawn) : api.projects();
  // A frame already on screen is in its faces: the first render changes
  // nothing of it, and need not wait for them.
  const faces = drawn ? Promise.resolve() : firstFaces();
  // The request awaits the same connection and was queued on it first, so
  // by the time this settles the request has left.
  connected = connection().then(
    () => mark("connected"),
    () => {},
  );
  first.then(() => {
    if (!onList) finish();
  }, finish);
  // A window opening on the list draws it with its first render.
  const ready = onList
    ? first.then(
        () => {},
        () => {},
      )
    : connected;
  renderable = Promise.all([ready, faces]).then(() => {});
  timer = setTimeout(finish, kStartupWaitMs);
}

// When the first render may start: on the list, once the list is answered;
// elsewhere, once the list's request has left (its connection answered); or
// after a short wait. A first render without the list would be laid out and
// painted only to be laid out and painted again with it a moment later; and
// React's first render holds the page's thread for its whole length, so
// started before the bridge answered it would keep the request waiting.
export function beforeFirstRender(waitMs = kRenderWaitMs): Promise<void> {
  return Promise.race([renderable, new Promise<void>((r) => setTimeout(r, waitMs))]);
}

// The list the first frame was drawn from, handed out once: the first render
// draws from it, so that it draws that same frame.
export function takeDrawnList(): ProjectList | null {
  const d = drawn;
  drawn = null;
  return d;
}

// The early request's promise, handed out once: the query's later reads
// (a retry, a refetch) ask the server again.
export function takeFirstProjects(): Promise<ProjectList> | null {
  const p = first;
  first = null;
  return p;
}

// The projects screen has committed what the first answer held. The rest
// starts once that frame is on screen: a requestAnimationFrame callback runs
// before the frame's paint, and the engine begins the next frame only once
// the one before was shown, so a task queued from the next one's callback
// runs after the list was shown. Started any sooner, the rest's scripts and
// renders held the page's thread while the list's frame was still on its way.
export function firstListDrawn() {
  if (phase !== "waiting") return;
  mark("list");
  if (typeof requestAnimationFrame === "undefined") finish();
  else requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(finish, 0)));
}

// True once the rest may start; a page that never called startWindow (a
// test rendering one part) starts everything at once.
export function startupDone(): boolean {
  return phase !== "waiting";
}

// The followers that read the event stream are mounted, after the first
// list: the stream may open without an envelope going unread.
export function followersMounted() {
  if (followers) return;
  followers = true;
  for (const fn of [...listeners]) fn();
}

// True once the stream may open; a page that never called startWindow opens
// it at once.
export function streamMayOpen(): boolean {
  return phase === "idle" || followers;
}

function subscribe(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function useStartupDone(): boolean {
  return useSyncExternalStore(subscribe, startupDone, startupDone);
}

export function useStreamMayOpen(): boolean {
  return useSyncExternalStore(subscribe, streamMayOpen, streamMayOpen);
}

// For tests: back to a page that has not started.
export function resetStartupForTest() {
  if (typeof window !== "undefined") window.removeEventListener("keydown", earlyPaletteKey);
  paletteAsked = false;
  paletteUp = false;
  if (timer) clearTimeout(timer);
  timer = null;
  phase = "idle";
  followers = false;
  first = null;
  drawn = null;
  connected = Promise.resolve();
  renderable = Promise.resolve();
}
