// The scripted team of the plan tests, driven from a test: a project over a
// real git repository whose lead, developer, analyst and QA all run the
// claude stand-in, which answers each role run from files in its folder
// (by the run's number, or by the contract marker of its instructions).
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { patient } from "./patience";
import type { Services } from "./services";

export function git(cwd: string, ...args: string[]): string {
  return execFileSync("git", args, {
    cwd,
    encoding: "utf8",
    env: { ...process.env, GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@t", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@t" },
  }).trim();
}

let messages = 0;

// One assistant message of the claude stream.
export function assistant(text: string): string {
  return JSON.stringify({ type: "assistant", message: { id: `msg-${++messages}`, content: [{ type: "text", text }] } }) + "\n";
}

export function fenced(v: unknown): string {
  return "Here it is.\n```json\n" + JSON.stringify(v) + "\n```\n";
}

export function task(id: string, title = "Add the flag"): Record<string, unknown> {
  return {
    id,
    title,
    goal: "print the version",
    depends_on: [],
    files: [{ path: "README.md" }],
    write_scope: ["README.md"],
    acceptance: ["--version prints it"],
    test_profile: "",
    sources: [],
    risk: "low",
    assignee: "w2",
  };
}

export function planDoc(tasks: unknown[]): Record<string, unknown> {
  return { summary: "Add a --version flag", kind: "feature", size: "s", tasks, decisions_needed: [], assumptions: [], out_of_scope: [] };
}

export const brief = {
  goal: { text: "Add a --version flag", sources: ["request"] },
  decisions: [],
  out_of_scope: [],
  open_questions: [],
};

export function doneReport(file: string): string {
  return fenced({ status: "done", summary: `wrote ${file}`, changed_files: [file], tests_run: [] });
}

export function commitReport(file: string): string {
  return fenced({ commit_message: `Add ${file}`, status: "done", summary: `wrote ${file}`, changed_files: [file], tests_run: [] });
}

async function until<T>(what: string, fn: () => T | undefined | null | false, ms = patient(60_000)): Promise<T> {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`no ${what} within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export class ScriptedTeam {
  readonly standin: string;
  repo = "";
  project = "";

  constructor(private services: Services) {
    this.standin = join(services.home, "standin");
  }

  // A fresh stand-in folder: the runs of an earlier test are not counted.
  reset() {
    rmSync(this.standin, { recursive: true, force: true });
    mkdirSync(this.standin, { recursive: true });
  }

  async setUp(name: string) {
    this.repo = join(mkdtempSync(join(this.services.home, "plan-")), name);
    mkdirSync(this.repo);
    git(this.repo, "init", "-q", "-b", "main");
    writeFileSync(join(this.repo, "README.md"), "# tool\n");
    git(this.repo, "add", "README.md");
    git(this.repo, "commit", "-q", "-m", "init");
    this.project = await this.services.addProject({ path: this.repo, provider: "claude" });
    const worker = (id: string, role: string) => ({
      id,
      role,
      color: "green",
      provider: "claude",
      model: "m1",
      ...(role === "developer" ? { specialty: "general" } : {}),
    });
    const team = {
      workers: [worker("w1", "lead"), worker("w2", "developer"), worker("w3", "analyst"), worker("w4", "qa")],
      settings: { fix_rounds: 2, max_runs_per_plan: 40 },
    };
    const put = await this.services.call("PUT", `/v1/projects/${this.project}/team`, team);
    if (put.status !== 200) throw new Error(`team: ${put.status} ${await put.text()}`);
    // The test decides every message the lead gets.
    await this.services.call("PATCH", `/v1/projects/${this.project}`, { auto_relay: false });
    const chat = await this.services.call("PUT", "/v1/threads/c1-" + this.project, {
      project_id: this.project,
      provider: "claude",
      title: "e2e chat",
    });
    if (chat.status / 100 !== 2) throw new Error(`chat: ${chat.status} ${await chat.text()}`);
  }

  get chat(): string {
    return "c1-" + this.project;
  }

  private write(rel: string, text: string) {
    const path = join(this.standin, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, text);
  }

  answerBrief() {
    this.write("brief", assistant(JSON.stringify(brief)));
  }

  // The k-th run of a contract's role ("any": every run without its own)
  // answers `text`, with `files` written into its working folder first.
  contract(marker: string, k: number | "any", text: string, files: Record<string, string> = {}) {
    const base = `contract/${marker}/${k}`;
    for (const [rel, content] of Object.entries(files)) this.write(`${base}.files/${rel}`, content);
    this.write(base, assistant(text));
  }

  analystConfirms(ids: string[]) {
    const tasks = ids.map((id) => ({ task_id: id, acceptance: [], edge_cases: [], patterns: [], notes: "" }));
    this.contract("analyst.contract.v1", "any", fenced({ tasks }));
  }

  answer(n: number, text: string) {
    this.write(`role/${n}`, assistant(text));
  }

  args(n: number): string {
    return readFileSync(join(this.standin, "role-runs", String(n), "args"), "utf8");
  }

  // The text of the n-th role run's user message.
  input(n: number): string {
    const line = JSON.parse(readFileSync(join(this.standin, "role-runs", String(n), "input"), "utf8")) as {
      message: { content: string | Array<{ text?: string }> };
    };
    const c = line.message.content;
    return typeof c === "string" ? c : c.map((b) => b.text ?? "").join("");
  }

  started(): number[] {
    const out: number[] = [];
    for (let k = 1; existsSync(join(this.standin, "role-runs", String(k))); k++) {
      if (existsSync(join(this.standin, "role-runs", String(k), "input"))) out.push(k);
    }
    return out;
  }

  // The first started role run whose instructions carry the marker and
  // which has no answer of its own yet.
  waitingRun(marker: string, ms = patient(60_000)): Promise<number> {
    return until(`role run with ${marker}`, () =>
      this.started().find((k) => this.args(k).includes(marker) && !existsSync(join(this.standin, "role", String(k)))),
    ms);
  }

  answered(n: number): boolean {
    return existsSync(join(this.standin, "role", String(n)));
  }

  runsOf(marker: string): number[] {
    return this.started().filter((k) => this.args(k).includes(marker));
  }

  sql(statement: string): string {
    return execFileSync("sqlite3", ["-batch", join(this.services.dataDir, "morvalix.db")], {
      input: `.timeout 5000\n${statement}\n`,
      encoding: "utf8",
    }).trim();
  }
}
