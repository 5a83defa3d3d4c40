// What the event stream does for staff, whichever screen is open: a run's
// change reads the staff routes again, and a notice the user has not seen
// yet becomes a toast, and a system notification while the window is hidden.
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { invoke } from "../../bridge/bridge";
import { useEnvelopes } from "../../app/live";
import type { OsNotice } from "../../app/notices";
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

export function StaffLive() {
  const qc = useQueryClient();
  const toast = useToast();
  const tracker = useRef(new NoticeTracker());
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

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

  useEnvelopes(["staff.run_changed"], () => {
    void qc.invalidateQueries({ queryKey: staffKeys.all });
    // A burst of changes reads the notices once.
    timer.current ??= setTimeout(() => {
      timer.current = null;
      look();
    }, 300);
  });
  return null;
}
