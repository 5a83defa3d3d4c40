// The real server and runner of the dev instance, started for the tests in a
// temporary configuration folder, as the desktop would start them: the
// server on a free loopback port, the runner finding it through the
// instance's connection file, with the stand-in agent CLIs first on its PATH.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { patient } from "./patience";

export interface Connection {
  addr: string;
  token: string;
}

function need(name: string): string {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run the test through ctest)`);
  return v;
}

function waitFor(proc: ChildProcess, text: string, ms: number, log: string[]): Promise<void> {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`no "${text}" within ${ms} ms:\n${log.join("")}`)), ms);
    const check = () => {
      if (log.join("").includes(text)) {
        clearTimeout(t);
        resolve();
      }
    };
    proc.stderr?.on("data", check);
    proc.once("exit", (code) => {
      clearTimeout(t);
      reject(new Error(`exited with ${code} before "${text}":\n${log.join("")}`));
    });
    check();
  });
}

function exited(proc: ChildProcess | undefined, ms: number): Promise<void> {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const t = setTimeout(() => {
      proc.kill("SIGKILL");
      resolve();
    }, ms);
    proc.once("exit", () => {
      clearTimeout(t);
      resolve();
    });
  });
}

export class Services {
  readonly home = need("MORVALIX_E2E_HOME");
  readonly dataDir = join(this.home, "morvalix-dev");
  private server?: ChildProcess;
  private runner?: ChildProcess;
  private serverLog: string[] = [];
  private runnerLog: string[] = [];
  conn: Connection = { addr: "", token: "" };

  // `env` adds to the server's environment (an outside service's stand-in
  // address, say); `user` runs it as another account than the tests'.
  async startServer(env: Record<string, string> = {}, user?: { uid: number; gid: number }): Promise<Connection> {
    this.serverLog = [];
    const proc = spawn(need("MORVALIX_SERVER_BIN"), [], {
      ...user,
      env: {
        ...process.env,
        XDG_CONFIG_HOME: this.home,
        MORVALIX_INSTANCE: "dev",
        MORVALIX_ADDR: "127.0.0.1:0",
        MORVALIX_MOBILE_ADDR: "127.0.0.1:0",
        MORVALIX_VAULT_ADDR: "127.0.0.1:0",
        ...env,
      },
      stdio: ["ignore", "ignore", "pipe"],
    });
    proc.stderr!.setEncoding("utf8");
    proc.stderr!.on("data", (d: string) => this.serverLog.push(d));
    this.server = proc;
    await waitFor(proc, "INFO listening", patient(60_000), this.serverLog);
    const c = JSON.parse(readFileSync(join(this.dataDir, "connection.json"), "utf8")) as Connection;
    this.conn = { addr: c.addr, token: c.token };
    return this.conn;
  }

  async startRunner(): Promise<void> {
    this.runnerLog = [];
    const ws = join(this.home, "ws");
    const standin = join(this.home, "standin");
    mkdirSync(ws, { recursive: true });
    mkdirSync(standin, { recursive: true });
    const proc = spawn(need("MORVALIX_RUNNER_BIN"), [], {
      env: {
        ...process.env,
        XDG_CONFIG_HOME: this.home,
        MORVALIX_INSTANCE: "dev",
        MORVALIX_WORKSPACE: ws,
        MORVALIX_STANDIN_DIR: standin,
        PATH: `${need("MORVALIX_STANDINS_PATH")}:${process.env.PATH ?? ""}`,
      },
      stdio: ["ignore", "ignore", "pipe"],
    });
    proc.stderr!.setEncoding("utf8");
    proc.stderr!.on("data", (d: string) => this.runnerLog.push(d));
    this.runner = proc;
    const deadline = Date.now() + patient(60_000);
    for (;;) {
      const r = await this.call("GET", "/v1/providers").catch(() => null);
      if (r && r.status === 200 && (await r.text()).includes('"claude"')) return;
      if (Date.now() > deadline) throw new Error(`the runner did not link:\n${this.runnerLog.join("")}`);
      await new Promise((res) => setTimeout(res, 100));
    }
  }

  call(method: string, path: string, body?: unknown): Promise<Response> {
    return fetch(`http://${this.conn.addr}${path}`, {
      method,
      headers: {
        Authorization: `Bearer ${this.conn.token}`,
        ...(body === undefined ? {} : { "Content-Type": "application/json" }),
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  }

  // A project added through the route, as the window's dialog adds one; its id.
  async addProject(body: Record<string, unknown>): Promise<string> {
    const created = await this.call("POST", "/v1/projects", body);
    if (created.status !== 201) throw new Error(`project: ${created.status} ${await created.text()}`);
    return ((await created.json()) as { id: string }).id;
  }

  // The server dies as a crash would: no goodbye, its connection file left behind.
  async killServer(): Promise<void> {
    this.server?.kill("SIGKILL");
    await exited(this.server, patient(10_000));
    this.server = undefined;
  }

  async stop(): Promise<void> {
    this.runner?.kill("SIGTERM");
    await exited(this.runner, patient(10_000));
    this.server?.kill("SIGTERM");
    await exited(this.server, patient(15_000));
  }

  logs(): string {
    return `server:\n${this.serverLog.join("")}\nrunner:\n${this.runnerLog.join("")}`;
  }
}
