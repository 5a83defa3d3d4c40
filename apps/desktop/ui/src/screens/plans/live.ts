// The plans of a project, kept live: a task's move is folded into the list
// as its envelope arrives (the board moves without a read), anything else
// about a plan reads the list again, batched over a moment.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useRef } from "react";
import { planKeys, plansApi, type PlanPage } from "../../api/plans";
import { useEnvelopes } from "../../app/live";
import { applyTaskUpdate, type TaskUpdate } from "./model";

export function usePlans(projectId: string | null) {
  const qc = useQueryClient();
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEnvelopes(["task.updated", "plan.", "work.", "team.handoff"], (e) => {
    if (!projectId) return;
    const key = planKeys.plans(projectId);
    if (e.type === "task.updated") {
      const u = e.payload as TaskUpdate | null;
      if (u && typeof u.plan_id === "string" && typeof u.task_id === "string") {
        qc.setQueryData<PlanPage>(key, (page) => {
          if (!page) return page;
          let changed = false;
          const plans = page.plans.map((p) => {
            const next = applyTaskUpdate(p, u);
            if (next !== p) changed = true;
            return next;
          });
          return changed ? { ...page, plans } : page;
        });
        return;
      }
    }
    timer.current ??= setTimeout(() => {
      timer.current = null;
      void qc.invalidateQueries({ queryKey: key });
    }, 100);
  });
  return useQuery({
    queryKey: planKeys.plans(projectId ?? ""),
    queryFn: () => plansApi.plans(projectId!),
    enabled: !!projectId,
  });
}
