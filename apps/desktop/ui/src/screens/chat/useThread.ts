// A thread's runs: its history read once, then the stream's envelopes for
// it. Envelopes that arrive together (one read of the stream holds many)
// are folded in one update; each update is rendered before the next frame,
// so a delta is painted in the frame after its receipt.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { api, keys } from "../../api/client";
import type { Envelope } from "../../api/types";
import { useEnvelopes } from "../../app/live";
import { addEnvelopes, emptyThread, type ThreadState } from "./reducer";

export const runTypes = ["run.", "message.", "tool.", "permission.", "reasoning.", "usage.", "input."];

// Hands the envelopes of one burst on in one batch.
class Burst {
  private pending: Envelope[] = [];
  private scheduled = false;

  constructor(private flush: (list: Envelope[]) => void) {}

  add(e: Envelope) {
    this.pending.push(e);
    if (this.scheduled) return;
    this.scheduled = true;
    queueMicrotask(() => {
      this.scheduled = false;
      const list = this.pending;
      this.pending = [];
      if (list.length) this.flush(list);
    });
  }
}

export function useThread(id: string) {
  const history = useQuery({
    queryKey: keys.history(id),
    queryFn: () => api.history(id),
    // The stream keeps the runs current; the history is read once per opening.
    staleTime: Infinity,
    gcTime: 0,
  });
  const [state, setState] = useState<ThreadState>(emptyThread);
  const early = useRef<Envelope[]>([]);
  const loaded = useRef(false);
  const batch = useRef<Burst | null>(null);
  batch.current ??= new Burst((list) => {
    if (!loaded.current) {
      early.current.push(...list);
      return;
    }
    setState((s) => addEnvelopes(s, list));
  });

  useEffect(() => {
    loaded.current = false;
    early.current = [];
    setState(emptyThread());
  }, [id]);

  useEffect(() => {
    if (!history.data) return;
    // What the stream brought while the history was read overlaps it; the
    // reducer keeps one of each.
    const list = [...history.data.events, ...early.current];
    early.current = [];
    loaded.current = true;
    setState((s) => addEnvelopes(s, list));
  }, [history.data]);

  useEnvelopes(runTypes, (e) => {
    if (e.thread_id === id) batch.current!.add(e);
  });

  return { state, history };
}
