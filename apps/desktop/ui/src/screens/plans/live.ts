// The plans of a project, kept live: task moves are folded into the list as
// their envelopes arrive, gathered over one animation frame (the board
// draws once a frame however fast they come, and without a read); anything
// else about a plan reads the list again, batched over a moment.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { planKeys, plansApi, type PlanPage } from "../../api/plans";
import { useEnvelopes } from "../../app/live";
import { applyTaskUpdate, type TaskUpdate } from "./model";

const nextFrame: (fn: () => void) => void =
  typeof requestAnimationFrame === "function" ? (fn) => requestAnimationFrame(fn) : (fn) => setTimeout(fn, 16);

// The page with every update applied in order; the same page when none
// changes anything.
export function applyUpdates(page: PlanPage, updates: TaskUpdate[]): PlanPage {
  let changed = false;
  const plans = page.plans.map((p) => {
    let next = p;
    for (const u of updates) next = applyTaskUpdate(next, u);
    if (next !== p) changed = true;
    return next;
  });
  return changed ? { ...page, plans } : page;
}

export function usePlans(projectId: string | null) {
  const qc = useQueryClient();
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pending = useRef<TaskUpdate[]>([]);
  const scheduled = useRef(false);
  const project = useRef(projectId);
  project.current = projectId;
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  useEnvelopes(["task.updated", "plan.", "work.", "team.handoff"], (e) => {
    if (!projectId) return;
    const key = planKeys.plans(projectId);
    if (e.type === "task.updated") {
      const u = e.payload as TaskUpdate | null;
      if (u && typeof u.plan_id === "string" && typeof u.task_id === "string") {
        pending.current.push(u);
        if (!scheduled.current) {
          scheduled.current = true;
          nextFrame(() => {
            scheduled.current = false;
            const updates = pending.current;
            pending.current = [];
            if (!project.current) return;
            qc.setQueryData<PlanPage>(planKeys.plans(project.current), (page) => (page ? applyUpdates(page, updates) : page));
          });
        }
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
