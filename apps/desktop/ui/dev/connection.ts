// The development server's hand-over of the dev instance's connection record
// to the page. The record carries the server's bearer token, so it is given
// only to a same-origin request for exactly localhost:1420 from a loopback
// peer: a page on another origin, or a name rebound to this machine, gets 403.
import { readFile } from "node:fs/promises";
import { homedir } from "node:os";
import { join } from "node:path";
import type { IncomingMessage, ServerResponse } from "node:http";
import type { Plugin } from "vite";

export const CONNECTION_ROUTE = "/__morvalix/connection";
export const DEV_HOST = "localhost:1420";
const DEV_ORIGIN = `http://${DEV_HOST}`;

// Where the dev instance keeps its connection file, as the programs find it.
export function connectionPath(env: NodeJS.ProcessEnv = process.env): string {
  const file = env.MORVALIX_CONNECTION_FILE;
  if (file) return file;
  const config = env.XDG_CONFIG_HOME && env.XDG_CONFIG_HOME.startsWith("/") ? env.XDG_CONFIG_HOME : join(homedir(), ".config");
  return join(config, "morvalix-dev", "connection.json");
}

function loopback(address: string | undefined): boolean {
  if (!address) return false;
  const a = address.startsWith("::ffff:") ? address.slice(7) : address;
  return a === "::1" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(a);
}

// Whether the request may have the record: the reason when it may not.
export function refusal(req: Pick<IncomingMessage, "headers" | "method">, peer: string | undefined): string | null {
  if (req.method !== "GET") return "method";
  if (!loopback(peer)) return "peer";
  if (req.headers.host !== DEV_HOST) return "host";
  const origin = req.headers.origin;
  if (origin !== undefined && origin !== DEV_ORIGIN) return "origin";
  const site = req.headers["sec-fetch-site"];
  if (site !== undefined && site !== "same-origin") return "site";
  return null;
}

// The record as the page wants it; null when the file is absent or unusable.
export async function readConnection(path: string): Promise<{ addr: string; token: string } | null> {
  let text: string;
  try {
    text = await readFile(path, "utf8");
  } catch {
    return null;
  }
  try {
    const v = JSON.parse(text) as unknown;
    if (typeof v !== "object" || v === null) return null;
    const { addr, token } = v as Record<string, unknown>;
    if (typeof addr !== "string" || typeof token !== "string") return null;
    const host = addr.startsWith("[") ? addr.slice(1, addr.indexOf("]")) : addr.slice(0, addr.lastIndexOf(":"));
    if (!loopback(host)) return null;
    if (!/^[0-9a-f]{64}$/.test(token)) return null;
    return { addr, token };
  } catch {
    return null;
  }
}

function send(res: ServerResponse, status: number, body: unknown) {
  res.statusCode = status;
  res.setHeader("Content-Type", "application/json");
  res.setHeader("Cache-Control", "no-store");
  res.end(JSON.stringify(body));
}

export function connectionMiddleware(env: NodeJS.ProcessEnv = process.env) {
  return (req: IncomingMessage, res: ServerResponse, next: () => void) => {
    if ((req.url ?? "").split("?")[0] !== CONNECTION_ROUTE) return next();
    if (refusal(req, req.socket.remoteAddress) !== null) return send(res, 403, { code: "forbidden" });
    void readConnection(connectionPath(env)).then((c) =>
      c ? send(res, 200, c) : send(res, 503, { code: "server_not_running" }),
    );
  };
}

export function connectionPlugin(): Plugin {
  return {
    name: "morvalix-connection",
    configureServer(server) {
      server.middlewares.use(connectionMiddleware());
    },
    configurePreviewServer(server) {
      server.middlewares.use(connectionMiddleware());
    },
  };
}
