import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { emitLocal } from "../../bridge/bridge";
import { ToastProvider } from "../../ui/toast";
import { Clips, type Clip, type ClipSettings } from "./Clips";
import { ClipCollectionNotices, ClipCollectionSync } from "./clipnotices";

// As the page runs inside the desktop, whose commands the test answers.
vi.mock("../../bridge/where", () => ({ pageProtocol: () => "morvalix:" }));
vi.mock("../../app/live", () => ({ useEnvelopes: () => {} }));

// The server's clip routes, in memory.
const server = vi.hoisted(() => ({
  clips: [] as unknown[],
  settings: { clipboard: true, screenshots: true, dock: false, retention_days: 7 } as Record<string, unknown>,
  puts: [] as unknown[],
  refuse: null as string | null,
}));
vi.mock("../../api/client", async () => ({
  request: async (method: string, path: string, opts?: { body?: unknown }) => {
    if (method === "GET" && path === "/v1/clips") return server.clips;
    if (method === "GET" && path === "/v1/settings/clips") return server.settings;
    if (method === "PUT" && path === "/v1/settings/clips") {
      server.puts.push(opts?.body);
      if (server.refuse) {
        const { ApiError } = await import("../../api/errors");
        throw new ApiError(server.refuse as "invalid_request", 400);
      }
      server.settings = opts?.body as Record<string, unknown>;
      return server.settings;
    }
    throw new Error(`unexpected ${method} ${path}`);
  },
  connection: () => Promise.reject(new Error("no images in this test")),
  baseURL: () => "",
  api: { threads: async () => ({ threads: [] }) },
  keys: { threads: ["threads"] },
}));

interface Posted {
  id: number;
  cmd: string;
  args: Record<string, unknown>;
}
let posted: Posted[] = [];
const onMessage = (e: MessageEvent) => {
  const call = (e.data as { morvalixCall?: Posted }).morvalixCall;
  if (call) posted.push(call);
};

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

const clip = (id: string): Clip => ({
  id,
  project_id: null,
  kind: "screenshot",
  pinned: false,
  created_at: "2026-12-29T10:00:00Z",
  updated_at: "2026-12-29T10:00:00Z",
  added_at: "2026-12-29T10:00:00Z",
  original_file: `${id}.png`,
  edited_file: "",
  width: 640,
  height: 480,
  mime: "image/png",
  hash: id,
});

function show() {
  const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  return render(
    <QueryClientProvider client={qc}>
      <ToastProvider>
        <Clips />
        <ClipCollectionNotices />
      </ToastProvider>
    </QueryClientProvider>,
  );
}

beforeEach(() => {
  posted = [];
  server.clips = [];
  server.puts = [];
  server.refuse = null;
  server.settings = { clipboard: true, screenshots: true, dock: false, retention_days: 7 } satisfies ClipSettings;
  window.addEventListener("message", onMessage);
});
afterEach(() => window.removeEventListener("message", onMessage));

describe("the clips settings in the desktop", () => {
  it("takes a screenshot through the desktop and lists the clip it made without a reload", async () => {
    show();
    await screen.findByText("No clips yet.");
    await userEvent.click(screen.getByRole("button", { name: "Take a screenshot" }));
    const call = await nextCall("capture_screenshot");
    server.clips = [clip("c1")];
    act(() => window.__morvalix!.answer(call.id, true, clip("c1")));
    expect(await screen.findByText(/screenshot · 640×480/)).toBeInTheDocument();
  });

  it("switches a collection source on the server and in the desktop", async () => {
    show();
    const copied = await screen.findByLabelText("Copied images");
    await userEvent.click(copied);
    const call = await nextCall("set_clip_collection");
    expect(call.args).toEqual({ clipboard: false, screenshots: true });
    expect(server.puts).toEqual([{ clipboard: false, screenshots: true, dock: false, retention_days: 7 }]);
    act(() => window.__morvalix!.answer(call.id, true, null));
    expect(copied).not.toBeChecked();
  });

  it("keeps a later click when an earlier save answers after it, and saves in click order", async () => {
    show();
    const copied = await screen.findByLabelText("Copied images");
    const shots = screen.getByLabelText("New screenshots");
    await userEvent.click(copied);
    const first = await nextCall("set_clip_collection");
    // The second click comes while the first save still waits on the desktop.
    await userEvent.click(shots);
    expect(shots).not.toBeChecked();
    act(() => window.__morvalix!.answer(first.id, true, null));
    await act(() => new Promise((r) => setTimeout(r, 20)));
    // The first save's answer did not put the screenshots back on.
    expect(shots).not.toBeChecked();
    const second = await nextCall("set_clip_collection");
    expect(second.args).toEqual({ clipboard: false, screenshots: false });
    act(() => window.__morvalix!.answer(second.id, true, null));
    expect(server.puts).toEqual([
      { clipboard: false, screenshots: true, dock: false, retention_days: 7 },
      { clipboard: false, screenshots: false, dock: false, retention_days: 7 },
    ]);
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(copied).not.toBeChecked();
    expect(shots).not.toBeChecked();
  });

  it("shows a refused capture and a collection failure as sentences", async () => {
    show();
    await screen.findByText("No clips yet.");
    await userEvent.click(screen.getByRole("button", { name: "Take a screenshot" }));
    const call = await nextCall("capture_screenshot");
    act(() => window.__morvalix!.answer(call.id, false, "screenshot_failed"));
    expect(await screen.findByRole("alert")).toHaveTextContent("The screenshot could not be taken.");
    act(() => emitLocal("clips-collection-error", "clipboard_read_failed"));
    expect(await screen.findByText("The clipboard could not be read.")).toBeInTheDocument();
    expect(screen.getByText("Clips are not being collected")).toBeInTheDocument();
  });

  it("saves the days to keep once they are typed, and keeps them through a refusal", async () => {
    show();
    const field = await screen.findByLabelText("Days to keep");
    await userEvent.clear(field);
    await userEvent.type(field, "14");
    // Nothing half-typed went out.
    expect(server.puts).toEqual([]);
    server.refuse = "invalid_request";
    await userEvent.keyboard("{Enter}");
    expect(await screen.findByRole("alert")).toHaveTextContent("The server could not accept that request.");
    expect(server.puts).toEqual([{ clipboard: true, screenshots: true, dock: false, retention_days: 14 }]);
    expect(field).toHaveValue(14);
    server.refuse = null;
    await userEvent.tab();
    await nextCall("set_clip_collection").then((c) => act(() => window.__morvalix!.answer(c.id, true, null)));
    expect(server.puts).toHaveLength(2);
    expect(server.settings).toMatchObject({ retention_days: 14 });
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(field).toHaveValue(14);

    // An empty field is not a number of days: nothing is sent.
    await userEvent.clear(field);
    await userEvent.tab();
    expect(await screen.findByRole("alert")).toHaveTextContent("Days to keep must be a whole number, 0 or more.");
    expect(server.puts).toHaveLength(2);
  });
});

describe("the window's clip collection", () => {
  it("hands the desktop the saved switches at start and whenever they change, and says when it refuses", async () => {
    server.settings = { clipboard: true, screenshots: false, dock: false, retention_days: 7 };
    const qc = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    render(
      <QueryClientProvider client={qc}>
        <ToastProvider>
          <ClipCollectionSync />
        </ToastProvider>
      </QueryClientProvider>,
    );
    const first = await nextCall("set_clip_collection");
    expect(first.args).toEqual({ clipboard: true, screenshots: false });
    act(() => window.__morvalix!.answer(first.id, false, "clipboard_read_failed"));
    expect(await screen.findByText("The clipboard could not be read.")).toBeInTheDocument();
    expect(screen.getByText("Clips are not being collected")).toBeInTheDocument();

    // The same switches read again are not sent again; a change is.
    await act(() => qc.invalidateQueries({ queryKey: ["settings", "clips"] }));
    act(() => qc.setQueryData(["settings", "clips"], { ...server.settings, screenshots: true }));
    const second = await nextCall("set_clip_collection");
    expect(second.args).toEqual({ clipboard: true, screenshots: true });
    expect(posted.filter((p) => p.cmd === "set_clip_collection")).toEqual([]);
  });
});
