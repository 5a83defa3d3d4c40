import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { QuitDialog } from "../app/quit";
import { BridgeError, emitLocal, inDesktop, invoke } from "./bridge";

// As the page runs inside the desktop (jsdom cannot load the desktop's scheme).
vi.mock("./where", () => ({ pageProtocol: () => "morvalix:" }));

interface Posted {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}

// Stands in for the desktop's script world: records each posted call.
let posted: Posted[] = [];
function onMessage(e: MessageEvent) {
  const call = (e.data as { morvalixCall?: Posted }).morvalixCall;
  if (call) posted.push(call);
}

async function nextCall(cmd: string): Promise<Posted> {
  for (let i = 0; i < 100; i++) {
    const c = posted.find((p) => p.cmd === cmd);
    if (c) {
      posted = posted.filter((p) => p !== c);
      return c;
    }
    await act(() => new Promise((r) => setTimeout(r, 5)));
  }
  throw new Error(`no ${cmd} call`);
}

beforeEach(() => {
  posted = [];
  window.addEventListener("message", onMessage);
});
afterEach(() => window.removeEventListener("message", onMessage));

describe("the desktop bridge", () => {
  it("runs under the desktop's scheme", () => expect(inDesktop()).toBe(true));

  it("posts calls and settles them by the native answer", async () => {
    const ok = invoke("runtime_status");
    const bad = invoke("open_backups");
    const a = await nextCall("runtime_status");
    const b = await nextCall("open_backups");
    expect(a.id).not.toBe(b.id);
    window.__morvalix!.answer(b.id, false, "backups_open_failed");
    window.__morvalix!.answer(a.id, true, { phase: "ready" });
    await expect(ok).resolves.toEqual({ phase: "ready" });
    await expect(bad).rejects.toEqual(new BridgeError("backups_open_failed"));
    // A second answer for a settled call is ignored.
    expect(() => window.__morvalix!.answer(a.id, true, null)).not.toThrow();
  });

  it("reads a code-and-detail error record", async () => {
    const p = invoke("term_spawn", { onEvent: 1 });
    const c = await nextCall("term_spawn");
    window.__morvalix!.answer(c.id, false, { code: "spawn_failed", detail: "no shell" });
    await expect(p).rejects.toEqual(new BridgeError("spawn_failed", "no shell"));
  });
});

describe("the quit dialog", () => {
  // The dialog's code is loaded on demand; on a busy machine its first
  // load alone can outlast a query's wait.
  beforeAll(async () => {
    await import("../ui/dialog");
  });

  it("counts the work in flight and quits on Quit", async () => {
    const user = userEvent.setup();
    render(<QuitDialog />);
    act(() => emitLocal("quit-requested", null));
    const status = await nextCall("quit_status");
    act(() => window.__morvalix!.answer(status.id, true, 2));
    expect(await screen.findByText("2 agents are still working; quitting stops them.")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Quit" }));
    await nextCall("confirm_quit");
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
  });

  it("stays open on Cancel without quitting, and tells when the server did not answer", async () => {
    const user = userEvent.setup();
    render(<QuitDialog />);
    act(() => emitLocal("quit-requested", null));
    const status = await nextCall("quit_status");
    act(() => window.__morvalix!.answer(status.id, false, "server_not_running"));
    expect(await screen.findByText(/The server did not answer \(The server is not running\.\)/)).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(posted.some((p) => p.cmd === "confirm_quit")).toBe(false);
    vi.restoreAllMocks();
  });
});
