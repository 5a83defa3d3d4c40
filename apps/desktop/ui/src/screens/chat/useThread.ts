// A thread's runs: its history read once, then the stream's envelopes for
// it, gathered per display frame so a busy run paints once a frame.
import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { api, keys } from "../../api/client";
import type { Envelope } from "../../api/types";
import { useEnvelopes } from "../../app/live";
import { addEnvelopes, emptyThread, type ThreadState } from "./reducer";

export const runTypes = ["run.", "message.", "tool.", "permission.", "reasoning.", "usage.", "input."];

// Hands each frame's envelopes on in one batch; `frame` is replaceable for tests.
export class FrameBatch {
  private pending: Envelope[] = [];
  private scheduled = false;

  constructor(
    private flush: (list: Envelope[]) => void,
    private frame: (fn: () => void) => void = (fn) => requestAnimationFrame(fn),
  ) {}

  add(e: Envelope) {
    this.pending.push(e);
    if (this.scheduled) return;
    this.scheduled = true;
    this.frame(() => {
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
  const batch = useRef<FrameBatch | null>(null);
  batch.current ??= new FrameBatch((list) => {
    if (!loaded.current) {
      early.current.push(...list);
      return;
    }
    // Rendered inside the frame's callback, so the text is painted in this
    // frame rather than the next.
    flushSync(() => setState((s) => addEnvelopes(s, list)));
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
