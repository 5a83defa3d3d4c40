import { execFileSync } from "node:child_process";
import { beforeEach, describe, expect, it } from "vitest";
import { scanRun, startMark, TerminalRuns, wrappedCommand, type Report, type RunDeps, type RunEvent, type RunRecord, type RunStore } from "./terminalruns";

const now = Date.parse("2026-01-01T00:00:00Z");
const live = "2026-01-01T00:00:09Z";

function memoryStore(): RunStore & { map: Map<string, RunRecord> } {
  const map = new Map<string, RunRecord>();
  return { map, get: (id) => map.get(id), set: (id, r) => void map.set(id, structuredClone(r)), all: () => [...map.entries()] };
}

// The server's side of the reports, as the route answers them: one claim,
// then reports until "exited"; a report after that is a conflict.
class Server {
  reports: Array<[string, Report]> = [];
  claimed = new Set<string>();
  exited = new Set<string>();
  down = false;
  async report(id: string, r: Report) {
    if (this.down) throw Object.assign(new Error("server_not_running"), { status: 0 });
    this.reports.push([id, r]);
    if (r.status === "starting") {
      if (this.claimed.has(id)) throw Object.assign(new Error("ui_conflict"), { status: 409 });
      this.claimed.add(id);
      return;
    }
    if (!this.claimed.has(id) || this.exited.has(id)) throw Object.assign(new Error("ui_conflict"), { status: 409 });
    if (r.status === "exited") this.exited.add(id);
  }
  statuses(id: string) {
    return this.reports.filter(([i]) => i === id).map(([, r]) => r.status);
  }
}

// Desktop terminals that keep their output, as term_view replays it.
class Terminals {
  output = new Map<string, string>();
  watchers = new Map<string, (e: RunEvent) => void>();
  writes: Array<[string, string]> = [];
  opened = 0;
  async open() {
    const id = `t_${++this.opened}`;
    this.output.set(id, "$ ");
    return id;
  }
  async watch(id: string, fn: (e: RunEvent) => void) {
    const kept = this.output.get(id);
    if (kept === undefined) throw new Error("term_not_found");
    this.watchers.set(id, fn);
    fn({ type: "output", data: kept });
    return () => this.watchers.delete(id);
  }
  async write(id: string, data: string) {
    this.writes.push([id, data]);
  }
  emit(id: string, data: string) {
    this.output.set(id, (this.output.get(id) ?? "") + data);
    this.watchers.get(id)?.({ type: "output", data });
  }
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const ran = (id: string, out: string, code: number) => `${startMark(id)}${out}\x1b]6973;${id};end;${code}\x07$ `;

describe("agents' terminal runs in the window", () => {
  let server: Server;
  let terms: Terminals;
  let store: ReturnType<typeof memoryStore>;
  const deps = (): RunDeps => ({
    now: () => now,
    store,
    report: (id, r) => server.report(id, r),
    open: () => terms.open(),
    watch: (t, fn) => terms.watch(t, fn),
    write: (t, d) => terms.write(t, d),
  });
  const request = { project_id: "p1", request_id: "req_1", expires_at: live, command: "echo hi", cwd: "/w" };

  beforeEach(() => {
    server = new Server();
    terms = new Terminals();
    store = memoryStore();
  });

  it("claims, reports running, and reports the exit code and tail once", async () => {
    const runs = new TerminalRuns(deps());
    await runs.run(request, "p1");
    expect(server.statuses("req_1")).toEqual(["starting", "running"]);
    expect(terms.writes).toEqual([["t_1", wrappedCommand("req_1", "echo hi")]]);
    terms.emit("t_1", ran("req_1", "hi\r\n", 0));
    terms.emit("t_1", "more output after the run\r\n");
    await settle();
    expect(server.statuses("req_1")).toEqual(["starting", "running", "exited"]);
    expect(server.reports.at(-1)![1]).toEqual({ project_id: "p1", status: "exited", exit_code: 0, tail: "hi" });
    expect(store.get("req_1")).toEqual({ project: "p1", phase: "done", terminal: "t_1" });
  });

  it.each([
    ["past its life", { ...request, expires_at: "2025-12-31T23:59:59Z" }, "p1"],
    ["without a life", { ...request, expires_at: undefined }, "p1"],
    ["for another project", request, "p2"],
    ["with an id that is no id", { ...request, request_id: "a'b" }, "p1"],
  ])("leaves a request %s alone", async (_name, payload, current) => {
    await new TerminalRuns(deps()).run(payload, current);
    expect(server.reports).toEqual([]);
    expect(terms.opened).toBe(0);
  });

  it("runs a request seen twice (the stream's replay, a second window) once", async () => {
    const a = new TerminalRuns(deps());
    await Promise.all([a.run(request, "p1"), a.run(request, "p1")]);
    // Another window with storage of its own is refused the claim.
    const other = memoryStore();
    await new TerminalRuns({ ...deps(), store: other }).run(request, "p1");
    expect(terms.opened).toBe(1);
    expect(server.statuses("req_1")).toEqual(["starting", "running", "starting"]);
    expect(other.get("req_1")?.phase).toBe("done");
  });

  it("after a reload mid-run, finds its terminal again and reports the exit once", async () => {
    await new TerminalRuns(deps()).run(request, "p1");
    terms.watchers.clear();
    terms.emit("t_1", ran("req_1", "hi\r\n", 3));
    const reloaded = new TerminalRuns(deps());
    await reloaded.resume();
    await settle();
    await reloaded.run(request, "p1");
    await reloaded.resume();
    await settle();
    expect(server.statuses("req_1")).toEqual(["starting", "running", "exited"]);
    expect(server.reports.at(-1)![1]).toMatchObject({ exit_code: 3, tail: "hi" });
    expect(terms.opened).toBe(1);
  });

  it("keeps an outcome the server did not get, and sends it after a reload; a repeat stops at the conflict", async () => {
    await new TerminalRuns(deps()).run(request, "p1");
    server.down = true;
    terms.emit("t_1", ran("req_1", "hi\r\n", 0));
    await settle();
    expect(store.get("req_1")).toMatchObject({ phase: "reporting", exit_code: 0, tail: "hi" });
    server.down = false;
    await new TerminalRuns(deps()).resume();
    expect(server.statuses("req_1")).toEqual(["starting", "running", "exited"]);
    // Reported, but the answer was lost: the next page's repeat meets 409 and stops.
    store.set("req_1", { ...store.get("req_1")!, phase: "reporting" });
    const again = new TerminalRuns(deps());
    await again.resume();
    await again.resume();
    expect(server.statuses("req_1")).toEqual(["starting", "running", "exited", "exited"]);
    expect(store.get("req_1")?.phase).toBe("done");
  });

  it("reports a terminal that went away as closed", async () => {
    await new TerminalRuns(deps()).run(request, "p1");
    terms.output.delete("t_1");
    await new TerminalRuns(deps()).resume();
    expect(server.statuses("req_1")).toEqual(["starting", "running", "closed"]);
  });

  it("opens nothing when the claim is refused", async () => {
    server.claimed.add("req_1");
    await new TerminalRuns(deps()).run(request, "p1");
    expect(terms.opened).toBe(0);
    expect(store.get("req_1")?.phase).toBe("done");
  });

  it("answers a read with the output so far, and reuses an idle terminal for the next run", async () => {
    const runs = new TerminalRuns(deps());
    await runs.run(request, "p1");
    terms.emit("t_1", `${startMark("req_1")}line one\r\n`);
    await runs.read({ project_id: "p1", request_id: "req_1", expires_at: live }, "p1");
    expect(server.reports.at(-1)![1]).toEqual({ project_id: "p1", status: "running", tail: "line one" });
    // A read of a request this window never ran says nothing.
    await runs.read({ project_id: "p1", request_id: "req_9", expires_at: live }, "p1");
    expect(server.statuses("req_9")).toEqual([]);
    terms.emit("t_1", `line two\r\n\x1b]6973;req_1;end;0\x07`);
    await settle();
    await runs.run({ ...request, request_id: "req_2" }, "p1");
    expect(terms.opened).toBe(1);
    expect(terms.writes.at(-1)).toEqual(["t_1", wrappedCommand("req_2", "echo hi")]);
  });

  it("an agent CLI exits with its process's code", async () => {
    const runs = new TerminalRuns(deps());
    await runs.run({ ...request, command: "", provider: "claude" }, "p1");
    expect(terms.writes).toEqual([]);
    terms.watchers.get("t_1")!({ type: "exit", code: 2 });
    await settle();
    expect(server.reports.at(-1)![1]).toMatchObject({ status: "exited", exit_code: 2 });
  });
});

describe("the run's marks in a real shell", () => {
  it.each([
    ["echo hi", "hi", 0],
    ["printf 'a\\nb\\n'; false", "a\nb", 1],
    ["echo one\necho two; exit 7", "one\ntwo", null],
    ["(exit 42)", "", 42],
  ])("%s", (command, tail, code) => {
    let out = "";
    try {
      out = execFileSync("sh", ["-c", wrappedCommand("req_x", command).replace(/\r$/, "\n")], { encoding: "utf8" });
    } catch (e) {
      out = String((e as { stdout?: string }).stdout ?? "");
    }
    const s = scanRun("req_x", out);
    expect(s.started).toBe(true);
    expect(s.tail.trimEnd()).toBe(tail);
    expect(s.code).toBe(code);
  });
});
