import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, render, screen } from "@testing-library/react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { keys, reachability } from "../api/client";
import { EventStream } from "../api/events";
import type { Capacity } from "../api/types";
import { ToastProvider } from "../ui/toast";
import { InvalidationBatch, LiveProvider, matches, reactions, useLive } from "./live";
import { fresh, Notices, waitingNotice } from "./notices";
import { StatusBar } from "./status";
import userEvent from "@testing-library/user-event";

vi.mock("../bridge/where", () => ({ pageProtocol: () => "morvalix:" }));

function react(qc: QueryClient, type: string, payload: unknown) {
  const batch = new InvalidationBatch(qc);
  for (const [pattern, fn] of reactions) if (matches(pattern, type)) fn({ qc, invalidate: (k) => batch.add(k) }, { type, payload });
  batch.flush();
}

// The toasts' code is loaded on demand; on a busy machine its first load
// alone can outlast a query's wait.
beforeAll(async () => {
  await import("../ui/toaster");
});

describe("the shell's reactions to envelopes", () => {
  it("patches the capacity from its event and refreshes work in flight on run events", async () => {
    const qc = new QueryClient();
    const old: Capacity = { observed_at: "a", developers: { used: 0, limit: 4 }, total: { used: 0, limit: 16 }, active: [], queued: [] };
    qc.setQueryData(keys.capacity, old);
    qc.setQueryData(keys.updateState, { runs: 0, work: 0, terminals: 0, required: false, draining: false, busy: false });
    qc.setQueryData(keys.projects, { projects: [] });

    const next = { ...old, observed_at: "b", total: { used: 3, limit: 16 } };
    react(qc, "capacity.updated", next);
    expect(qc.getQueryData(keys.capacity)).toEqual(next);
    expect(qc.getQueryState(keys.capacity)?.isInvalidated).toBe(false);

    react(qc, "run.started", {});
    expect(qc.getQueryState(keys.updateState)?.isInvalidated).toBe(true);
    expect(qc.getQueryState(keys.projects)?.isInvalidated).toBe(false);

    // A capacity event of another shape is not trusted as data: it is read again.
    react(qc, "capacity.updated", { note: "x" });
    expect(qc.getQueryData(keys.capacity)).toEqual(next);
    expect(qc.getQueryState(keys.capacity)?.isInvalidated).toBe(true);
  });

  it("reads a route once for a burst of envelopes", async () => {
    const qc = new QueryClient();
    const spy = vi.spyOn(qc, "invalidateQueries");
    const batch = new InvalidationBatch(qc, 10);
    for (let i = 0; i < 100; i++) {
      batch.add(keys.updateState);
      batch.add(keys.capacity);
    }
    expect(spy).not.toHaveBeenCalled();
    await vi.waitFor(() => expect(spy).toHaveBeenCalledTimes(2));
    batch.add(keys.updateState);
    batch.flush();
    expect(spy).toHaveBeenCalledTimes(3);
  });

  it.each([
    ["run.", "run.started", true],
    ["run.", "runner.x", false],
    ["capacity.updated", "capacity.updated", true],
    ["capacity.updated", "capacity.updated.more", false],
  ])("%s matches %s: %s", (p, t, want) => expect(matches(p, t)).toBe(want));
});

describe("an agent waiting on the user", () => {
  it("builds the desktop's notice record with its seven members", () => {
    const n = waitingNotice({ type: "permission.required", thread_id: "th1", payload: { request_id: "r1", tool_name: "Bash" } });
    expect(Object.keys(n)).toEqual(["id", "title", "subtitle", "body", "group", "sound", "actions"]);
    expect(n).toMatchObject({ id: "r1", group: "th1", subtitle: "It asks to use Bash", actions: [{ id: "open", title: "Open" }] });
  });

  it("leaves out requests older than the page, which a first connection replays", () => {
    const since = Date.parse("2026-12-29T10:00:00Z");
    const at = (t: string) => ({ type: "permission.required", payload: {}, occurred_at: t });
    expect(fresh(at("2026-12-29T09:00:00Z"), since)).toBe(false);
    expect(fresh(at("2026-12-29T09:59:58Z"), since)).toBe(true);
    expect(fresh(at("2026-12-29T10:00:01.123456Z"), since)).toBe(true);
    expect(fresh({ type: "permission.required", payload: {} }, since)).toBe(true);
  });

  it("shows a toast, and a system notification only while the window is hidden", async () => {
    const frames = [
      `id: 1\nevent: stream\ndata: ${JSON.stringify({ type: "permission.required", thread_id: "t", payload: { request_id: "seen" } })}\n\n`,
      `id: 2\nevent: stream\ndata: ${JSON.stringify({ type: "permission.required", thread_id: "t", payload: { request_id: "hidden" } })}\n\n`,
    ];
    let release: (() => void) | null = null;
    const gate = new Promise<void>((r) => (release = r));
    const enc = new TextEncoder();
    let i = 0;
    const stream = new EventStream({
      connection: async () => ({ addr: "127.0.0.1:1", token: "x" }),
      forgetConnection: () => {},
      storage: null,
      sleep: () => new Promise(() => {}),
      fetch: (async () =>
        new Response(
          new ReadableStream({
            async pull(c) {
              if (i === 1) await gate;
              if (i < frames.length) c.enqueue(enc.encode(frames[i++]!));
              else await new Promise(() => {});
            },
          }),
        )) as typeof fetch,
    });
    const posted: Array<{ cmd: string; args: Record<string, unknown> }> = [];
    const onMessage = (e: MessageEvent) => {
      const c = (e.data as { morvalixCall?: { cmd: string; args: Record<string, unknown> } }).morvalixCall;
      if (c) posted.push(c);
    };
    window.addEventListener("message", onMessage);
    let visibility: DocumentVisibilityState = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);

    render(
      <QueryClientProvider client={new QueryClient()}>
        <ToastProvider>
          <LiveProvider stream={stream}>
            <Notices />
          </LiveProvider>
        </ToastProvider>
      </QueryClientProvider>,
    );
    expect(await screen.findByText("An agent is waiting for you")).toBeInTheDocument();
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(posted.filter((p) => p.cmd === "notify_open")).toEqual([]);

    visibility = "hidden";
    act(() => release!());
    await vi.waitFor(() => expect(posted.filter((p) => p.cmd === "notify_open")).toHaveLength(1));
    const notice = posted.find((p) => p.cmd === "notify_open")!.args.notice as { id: string };
    expect(notice.id).toBe("hidden");
    window.removeEventListener("message", onMessage);
    stream.stop();
  });
});

describe("the status bar in the desktop", () => {
  it("shows a failed start with its reason and restarts the services on request", async () => {
    const posted: Array<{ id: number; cmd: string }> = [];
    const onMessage = (e: MessageEvent) => {
      const c = (e.data as { morvalixCall?: { id: number; cmd: string } }).morvalixCall;
      if (!c) return;
      posted.push(c);
      if (c.cmd === "runtime_status") {
        window.__morvalix!.answer(c.id, true, {
          phase: "error",
          error: "server_start_failed",
          notice: null,
          instance: null,
          app: { version: "0.1.26", commit: "x" },
          updated: false,
          updated_from: "",
        });
      }
      if (c.cmd === "restart_services") window.__morvalix!.answer(c.id, true, null);
    };
    window.addEventListener("message", onMessage);
    const stream = new EventStream({
      connection: () => new Promise(() => {}),
      forgetConnection: () => {},
      storage: null,
    });
    render(
      <QueryClientProvider client={new QueryClient()}>
        <LiveProvider stream={stream}>
          <StatusBar />
        </LiveProvider>
      </QueryClientProvider>,
    );
    expect(await screen.findByText("services failed: Server start failed.")).toBeInTheDocument();
    expect(screen.getByLabelText("Version")).toHaveTextContent("0.1.26");
    await userEvent.setup().click(screen.getByRole("button", { name: "Restart services" }));
    await vi.waitFor(() => expect(posted.some((p) => p.cmd === "restart_services")).toBe(true));
    window.removeEventListener("message", onMessage);
    stream.stop();
  });
});

describe("the server's reachability in the shell", () => {
  it("shows an answer that came between the first render and the provider's subscription", async () => {
    const stream = new EventStream({ connection: () => new Promise(() => {}), forgetConnection: () => {}, storage: null });
    // Renders inside the provider, so it runs after the provider read the
    // value and before its effects subscribe, as the window's first answer can.
    function AnsweredMeanwhile() {
      reachability.set(true);
      return null;
    }
    function Shown() {
      const { serverUp } = useLive();
      return <span data-testid="up">{String(serverUp)}</span>;
    }
    reachability.set(false);
    try {
      render(
        <QueryClientProvider client={new QueryClient()}>
          <LiveProvider stream={stream}>
            <AnsweredMeanwhile />
            <Shown />
          </LiveProvider>
        </QueryClientProvider>,
      );
      expect(await screen.findByTestId("up")).toHaveTextContent("true");
    } finally {
      stream.stop();
    }
  });
});
