// Notices: a toast for an agent that waits on the user, and while the window
// is hidden a system notification through the desktop as well.
import { invoke } from "../bridge/bridge";
import { useToast } from "../ui/toast";
import { useEnvelopes } from "./live";
import type { Envelope } from "../api/types";

export interface OsNotice {
  id: string;
  title: string;
  subtitle: string;
  body: string;
  group: string;
  sound: boolean;
  actions: Array<{ id: string; title: string }>;
}

export function waitingNotice(e: Envelope): OsNotice {
  const p = (e.payload ?? {}) as Record<string, unknown>;
  const tool = typeof p.tool_name === "string" ? p.tool_name : typeof p.title === "string" ? p.title : "";
  const id = typeof p.request_id === "string" ? p.request_id : (e.event_id ?? `${e.run_id ?? ""}:${e.server_cursor ?? ""}`);
  return {
    id,
    title: "An agent is waiting for you",
    subtitle: tool ? `It asks to use ${tool}` : "It asks for your approval",
    body: "Open Halvorek to answer.",
    group: e.thread_id || e.project_id || "agents",
    sound: true,
    actions: [{ id: "open", title: "Open" }],
  };
}

// A page that starts without a cursor is sent the stream's whole history;
// an agent that waited on the user before the page opened is not news.
const startedAt = Date.now();
const SLACK_MS = 5000;

export function fresh(e: Envelope, since = startedAt): boolean {
  if (!e.occurred_at) return true;
  const at = Date.parse(e.occurred_at);
  return Number.isNaN(at) || at >= since - SLACK_MS;
}

export function Notices() {
  const toast = useToast();
  useEnvelopes(["permission.required"], (e) => {
    if (!fresh(e)) return;
    const n = waitingNotice(e);
    toast({ title: n.title, body: n.subtitle });
    if (document.visibilityState === "hidden") {
      // Outside the desktop there is no system notification: the toast stays.
      void invoke("notify_open", { notice: n }).catch(() => {});
    }
  });
  return null;
}
