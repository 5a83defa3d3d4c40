// A real PostgreSQL for one test file: Debian's server binaries run on a free
// loopback port in a temporary folder, password login only, stopped and
// removed afterwards. Run as root, the server runs as the postgres user.
import { execFileSync } from "node:child_process";
import { chmodSync, chownSync, existsSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";

export const PG_USER = "app";
export const PG_PASSWORD = "pw-Secr3t-77";

function bindir(): string {
  const root = "/usr/lib/postgresql";
  const versions = existsSync(root) ? readdirSync(root).filter((v) => existsSync(join(root, v, "bin", "initdb"))) : [];
  if (versions.length === 0) throw new Error("PostgreSQL server binaries are not installed");
  versions.sort((a, b) => Number(a) - Number(b));
  return join(root, versions.at(-1)!, "bin");
}

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => resolve(port));
    });
  });
}

export class Postgres {
  dir = "";
  port = 0;
  private bin = bindir();
  private asRoot = process.getuid?.() === 0;

  private run(cmd: string, args: string[]) {
    const full = join(this.bin, cmd);
    if (this.asRoot) execFileSync("runuser", ["-u", "postgres", "--", full, ...args], { stdio: "pipe" });
    else execFileSync(full, args, { stdio: "pipe" });
  }

  async start(): Promise<void> {
    this.dir = mkdtempSync("/tmp/morvalix-pg-");
    this.port = await freePort();
    const pw = join(this.dir, "pw");
    writeFileSync(pw, `${PG_PASSWORD}\n`);
    if (this.asRoot) {
      const uid = Number(execFileSync("id", ["-u", "postgres"], { encoding: "utf8" }).trim());
      const gid = Number(execFileSync("id", ["-g", "postgres"], { encoding: "utf8" }).trim());
      chownSync(this.dir, uid, gid);
      chownSync(pw, uid, gid);
    }
    chmodSync(this.dir, 0o700);
    const data = join(this.dir, "data");
    this.run("initdb", ["-D", data, "-U", PG_USER, `--pwfile=${pw}`, "--auth=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync"]);
    const opts = `-p ${this.port} -k ${this.dir} -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off -c TimeZone=UTC`;
    this.run("pg_ctl", ["-D", data, "-l", join(this.dir, "server.log"), "-o", opts, "-w", "-t", "60", "start"]);
    this.psql("CREATE DATABASE app", "postgres");
  }

  psql(sql: string, db = "app"): string {
    return execFileSync("psql", ["-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", String(this.port), "-U", PG_USER, "-d", db, "-c", sql], {
      env: { ...process.env, PGPASSWORD: PG_PASSWORD },
      encoding: "utf8",
    }).trim();
  }

  url(host = "127.0.0.1", db = "app"): string {
    return `postgres://${PG_USER}:${PG_PASSWORD}@${host}:${this.port}/${db}`;
  }

  stop() {
    if (!this.dir) return;
    try {
      this.run("pg_ctl", ["-D", join(this.dir, "data"), "-m", "immediate", "-w", "stop"]);
    } catch {
      // Already gone; the folder goes all the same.
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}
