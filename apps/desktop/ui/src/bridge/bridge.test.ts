import { afterEach, describe, expect, it, vi } from "vitest";
import { BridgeError, invoke, listen } from "./bridge";
import { linkPieces } from "../ui/linked-text";
import { openURL } from "./opener";

// jsdom serves this page over http: the browser stand-in answers.
describe("the browser stand-in", () => {
  afterEach(() => vi.unstubAllGlobals());

  it.each(["quit_status", "confirm_quit", "login_item", "open_backups", "notify_open", "open_url"])(
    "refuses %s with desktop_required",
    async (cmd) => {
      await expect(invoke(cmd)).rejects.toEqual(new BridgeError("desktop_required"));
    },
  );

  it("asks the development server for the connection", async () => {
    const fetchFn = vi.fn(async (_url: string) => new Response(JSON.stringify({ addr: "127.0.0.1:9", token: "t" }), { status: 200 }));
    vi.stubGlobal("fetch", fetchFn);
    await expect(invoke("connection_info")).resolves.toEqual({ addr: "127.0.0.1:9", token: "t" });
    expect(fetchFn.mock.calls[0]![0]).toBe("/__morvalix/connection");
  });

  it("reports a missing dev server record as server_not_running", async () => {
    vi.stubGlobal("fetch", async () => new Response("{}", { status: 503 }));
    await expect(invoke("connection_info")).rejects.toEqual(new BridgeError("server_not_running"));
  });

  it("opens web links in a new tab without a way back, never in this view", async () => {
    const open = vi.fn();
    vi.stubGlobal("open", open);
    const before = window.location.href;
    await openURL("https://example.com/docs?a=1");
    expect(open).toHaveBeenCalledWith("https://example.com/docs?a=1", "_blank", "noopener,noreferrer");
    expect(window.location.href).toBe(before);
    await expect(openURL("javascript:alert(1)")).rejects.toThrow("open_refused");
    await expect(openURL("file:///etc/passwd")).rejects.toThrow("open_refused");
    expect(open).toHaveBeenCalledTimes(1);
  });

  it("delivers native events to listeners until they unsubscribe", () => {
    const got: unknown[] = [];
    const off = listen("quit-requested", (p) => got.push(p));
    window.__morvalix!.event("quit-requested", 1);
    off();
    window.__morvalix!.event("quit-requested", 2);
    expect(got).toEqual([1]);
  });
});

describe("linkPieces", () => {
  it.each([
    ["no links here", [{ text: "no links here" }]],
    [
      "see https://a.test/x. then",
      [{ text: "see " }, { text: "https://a.test/x", href: "https://a.test/x" }, { text: ". then" }],
    ],
    ["(http://b.test)", [{ text: "(" }, { text: "http://b.test", href: "http://b.test" }, { text: ")" }]],
    ["ftp://c.test stays text", [{ text: "ftp://c.test stays text" }]],
  ])("%j", (text, want) => expect(linkPieces(text)).toEqual(want));
});
