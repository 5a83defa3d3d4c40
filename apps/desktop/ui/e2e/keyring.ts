// A private Secret Service for one test file: a session bus of its own with
// gnome-keyring's secrets component on it, unlocked, in a temporary home.
// The server started after `start` finds it through DBUS_SESSION_BUS_ADDRESS.
import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { patient } from "./patience";

// The address is written before the daemon starts; the daemon reads its
// password from standard input.
const SCRIPT =
  'printf %s "$DBUS_SESSION_BUS_ADDRESS" > "$0.tmp" && mv "$0.tmp" "$0" && ' +
  "{ gnome-keyring-daemon --unlock --components=secrets --foreground <&3 & } 3<&0 && exec sleep infinity";

export class Keyring {
  private dir = "";
  private proc?: ChildProcess;
  address = "";

  private owned(): boolean {
    try {
      const out = execFileSync(
        "dbus-send",
        ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.GetNameOwner", "string:org.freedesktop.secrets"],
        { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: this.address }, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] },
      );
      return out.includes('"');
    } catch {
      return false;
    }
  }

  async start(): Promise<string> {
    this.dir = mkdtempSync(join(tmpdir(), "morvalix-keyring-"));
    const home = join(this.dir, "home");
    const run = join(this.dir, "run");
    mkdirSync(home);
    mkdirSync(run, { mode: 0o700 });
    const busFile = join(this.dir, "bus");
    // A process group of its own: the bus and the daemon end together.
    this.proc = spawn("dbus-run-session", ["--", "sh", "-c", SCRIPT, busFile], {
      env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: home, XDG_RUNTIME_DIR: run },
      stdio: ["pipe", "ignore", "ignore"],
      detached: true,
    });
    this.proc.stdin!.end("morvalix-test-keyring");
    const deadline = Date.now() + patient(20_000);
    while (Date.now() < deadline) {
      if (!this.address && existsSync(busFile)) this.address = readFileSync(busFile, "utf8");
      if (this.address && this.owned()) return this.address;
      await new Promise((r) => setTimeout(r, 50));
    }
    this.stop();
    throw new Error("the keyring daemon did not come up (install dbus-bin and gnome-keyring)");
  }

  stop() {
    if (this.proc?.pid) {
      try {
        process.kill(-this.proc.pid, "SIGTERM");
      } catch {
        // Already gone.
      }
    }
    this.proc = undefined;
    if (this.dir) rmSync(this.dir, { recursive: true, force: true });
  }
}

// Runs `start` (which spawns the server synchronously) with the keyring's bus
// in the environment, then puts the environment back: the browser, started
// later by the same worker, must not hold on to a bus that goes with this file.
export function withBus<T>(address: string, start: () => Promise<T>): Promise<T> {
  const before = process.env.DBUS_SESSION_BUS_ADDRESS;
  process.env.DBUS_SESSION_BUS_ADDRESS = address;
  try {
    return start();
  } finally {
    if (before === undefined) delete process.env.DBUS_SESSION_BUS_ADDRESS;
    else process.env.DBUS_SESSION_BUS_ADDRESS = before;
  }
}
