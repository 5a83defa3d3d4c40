// What the event stream does for staff, whichever screen is open: a run's
// change reads the staff routes again, and a notice the user has not seen
// yet becomes a toast, and a system notification while the window is hidden.
// No event announces a notice itself; an agent's "send_message" call ending
// in its run's stream is when one has just been stored, so the notices are
// read then too, not only at the run's next change.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { invoke } from "../../bridge/bridge";
import { useEnvelopes } from "../../app/live";
import type { OsNotice } from "../../app/notices";
import type { Envelope } from "../../api/types";
import { useToast } from "../../ui/toast";
import { staffApi, staffKeys, type Notice } from "./api";

export function osNotice(n: Notice): OsNotice {
  return {
    id: `staff:${n.id}`,
    title: n.title || `${n.agent_name} has news`,
    subtitle: n.agent_name,
    body: n.body,
    group: `staff:${n.agent_id}`,
    sound: false,
    actions: [{ id: "open", title: "Open" }],
  };
}

// The notices not announced yet. The first list read primes the record: what
// was there before the window opened is not news.
export class NoticeTracker {
  private known = new Set<string>();
  private primed = false;

  fresh(list: Notice[]): Notice[] {
    const out = this.primed ? list.filter((n) => !n.seen_at && !this.known.has(n.id)) : [];
    for (const n of list) this.known.add(n.id);
    this.primed = true;
    return out;
  }
}

// The agents' "send_message" calls in flight, by run and call id: the end
// of one names no tool, only its call.
export class MessageCalls {
  private open = new Set<string>();

  private static key(e: Envelope): string | null {
    const p = e.payload as { tool_call_id?: unknown } | null;
    const id = p && typeof p.tool_call_id === "string" ? p.tool_call_id : "";
    return id ? `${e.run_id ?? ""}\n${id}` : null;
  }

  // Whether the envelope ends a "send_message" call.
  sent(e: Envelope): boolean {
    const key = MessageCalls.key(e);
    if (!key) return false;
    if (e.type === "tool.started") {
      const name = (e.payload as { name?: unknown }).name;
      // The tool's name as each agent tool spells an MCP tool: bare, or
      // behind its server's prefix.
      if (typeof name === "string" && /(^|[_.:])send_message$/.test(name)) this.open.add(key);
      return false;
    }
    return e.type === "tool.completed" && this.open.delete(key);
  }
}

export function StaffLive() {
  const qc = useQueryClient();
  const toast = useToast();
  const tracker = useRef(new NoticeTracker());
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const calls = useRef(new MessageCalls());

  const look = () => {
    void staffApi
      .notices()
      .then((list) => {
        for (const n of tracker.current.fresh(list)) {
          const os = osNotice(n);
          toast({ title: os.title, body: n.body });
          // Outside the desktop there is no system notification: the toast stays.
          if (document.visibilityState === "hidden") void invoke("notify_open", { notice: os }).catch(() => {});
        }
      })
      .catch(() => {});
  };

  useEffect(() => {
    look();
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
    // One priming read per window.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A burst of changes reads the notices once.
  const soon = () => {
    timer.current ??= setTimeout(() => {
      timer.current = null;
      look();
    }, 300);
  };

  useEnvelopes(["staff.run_changed"], () => {
    void qc.invalidateQueries({ queryKey: staffKeys.all });
    soon();
  });

  useEnvelopes(["tool.started", "tool.completed"], (e) => {
    if (!calls.current.sent(e)) return;
    void qc.invalidateQueries({ queryKey: ["staff", "notices"] });
    soon();
  });
  return null;
}
