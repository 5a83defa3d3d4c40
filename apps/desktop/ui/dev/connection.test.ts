// @vitest-environment node
import { mkdtemp, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createServer, request, type Server } from "node:http";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { connectionMiddleware, connectionPath, readConnection, refusal } from "./connection";

const token = "ab".repeat(32);

describe("refusal", () => {
  const ok = { host: "localhost:1420" };
  const cases: Array<[string, Record<string, string>, string | undefined, string, string | null]> = [
    ["same origin from loopback", ok, "127.0.0.1", "GET", null],
    ["IPv6 loopback", ok, "::1", "GET", null],
    ["mapped IPv4 loopback", ok, "::ffff:127.0.0.1", "GET", null],
    ["same-origin fetch metadata", { ...ok, "sec-fetch-site": "same-origin", origin: "http://localhost:1420" }, "127.0.0.1", "GET", null],
    ["a peer off this machine", ok, "192.168.1.5", "GET", "peer"],
    ["no peer address", ok, undefined, "GET", "peer"],
    ["a rebound name", { host: "evil.example:1420" }, "127.0.0.1", "GET", "host"],
    ["another port", { host: "localhost:1421" }, "127.0.0.1", "GET", "host"],
    ["127.0.0.1 as host", { host: "127.0.0.1:1420" }, "127.0.0.1", "GET", "host"],
    ["another origin", { ...ok, origin: "http://evil.example" }, "127.0.0.1", "GET", "origin"],
    ["a cross-site fetch", { ...ok, "sec-fetch-site": "cross-site" }, "127.0.0.1", "GET", "site"],
    ["a write", ok, "127.0.0.1", "POST", "method"],
  ];
  it.each(cases)("%s", (_name, headers, peer, method, want) => {
    expect(refusal({ headers, method }, peer)).toBe(want);
  });
});

describe("connectionPath", () => {
  it.each([
    [{ MORVALIX_CONNECTION_FILE: "/x/c.json", XDG_CONFIG_HOME: "/cfg" }, "/x/c.json"],
    [{ XDG_CONFIG_HOME: "/cfg" }, "/cfg/morvalix-dev/connection.json"],
    [{ XDG_CONFIG_HOME: "relative", HOME: "/home/u" }, /\/\.config\/morvalix-dev\/connection\.json$/],
  ] as const)("%j", (env, want) => {
    const got = connectionPath(env as NodeJS.ProcessEnv);
    if (typeof want === "string") expect(got).toBe(want);
    else expect(got).toMatch(want);
  });
});

describe("readConnection", () => {
  let dir = "";
  beforeAll(async () => {
    dir = await mkdtemp(join(tmpdir(), "ui-conn-"));
  });
  it.each([
    ["a good record", { addr: "127.0.0.1:7318", token }, { addr: "127.0.0.1:7318", token }],
    ["IPv6", { addr: "[::1]:7318", token }, { addr: "[::1]:7318", token }],
    ["a non-loopback address", { addr: "10.0.0.1:7318", token }, null],
    ["a short token", { addr: "127.0.0.1:7318", token: "abc" }, null],
    ["no token", { addr: "127.0.0.1:7318" }, null],
  ])("%s", async (name, record, want) => {
    const f = join(dir, `${name.replace(/\W/g, "_")}.json`);
    await writeFile(f, JSON.stringify(record));
    expect(await readConnection(f)).toEqual(want);
  });
  it("is null for a missing file or bad JSON", async () => {
    expect(await readConnection(join(dir, "none.json"))).toBeNull();
    await writeFile(join(dir, "bad.json"), "{");
    expect(await readConnection(join(dir, "bad.json"))).toBeNull();
  });
});

describe("connectionMiddleware over a real server", () => {
  let server: Server;
  let port = 0;
  let file = "";
  beforeAll(async () => {
    const dir = await mkdtemp(join(tmpdir(), "ui-mw-"));
    file = join(dir, "connection.json");
    await writeFile(file, JSON.stringify({ addr: "127.0.0.1:7318", token }));
    const mw = connectionMiddleware({ MORVALIX_CONNECTION_FILE: file });
    server = createServer((req, res) => mw(req, res, () => {
      res.statusCode = 404;
      res.end();
    }));
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
    port = (server.address() as { port: number }).port;
  });
  afterAll(() => server.close());

  const get = (path: string, host: string) =>
    new Promise<{ status: number; body: string }>((resolve, reject) => {
      const req = request({ host: "127.0.0.1", port, path, headers: { host } }, (res) => {
        let body = "";
        res.on("data", (c) => (body += c));
        res.on("end", () => resolve({ status: res.statusCode ?? 0, body }));
      });
      req.on("error", reject);
      req.end();
    });

  it("hands the record to localhost:1420 only", async () => {
    const good = await get("/__morvalix/connection", "localhost:1420");
    expect(good.status).toBe(200);
    expect(JSON.parse(good.body)).toEqual({ addr: "127.0.0.1:7318", token });
    const rebound = await get("/__morvalix/connection", "attacker.test:1420");
    expect(rebound.status).toBe(403);
    expect(rebound.body).not.toContain(token);
    expect((await get("/other", "localhost:1420")).status).toBe(404);
  });
});
