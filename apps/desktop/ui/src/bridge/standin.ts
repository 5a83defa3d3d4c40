// What the browser can answer of the desktop's commands. Everything that needs
// the native side is refused with "desktop_required", as the desktop would
// refuse an unknown capability; the connection comes from the development
// server, and the services' phase from whether that server's record is there.
import { BridgeError } from "./errors";

export const CONNECTION_ROUTE = "/__morvalix/connection";

async function devConnection(): Promise<{ addr: string; token: string }> {
  let res: Response;
  try {
    res = await fetch(CONNECTION_ROUTE, { cache: "no-store", credentials: "same-origin" });
  } catch {
    throw new BridgeError("server_not_running");
  }
  if (res.status === 403) throw new BridgeError("forbidden");
  if (!res.ok) throw new BridgeError("server_not_running");
  return (await res.json()) as { addr: string; token: string };
}

function systemLanguages(): string[] {
  const list = navigator.languages?.length ? navigator.languages : [navigator.language];
  return [...list];
}

export async function standIn(cmd: string, _args: Record<string, unknown>): Promise<unknown> {
  switch (cmd) {
    case "connection_info":
      return devConnection();
    case "system_languages":
      return systemLanguages();
    default:
      throw new BridgeError("desktop_required");
  }
}
