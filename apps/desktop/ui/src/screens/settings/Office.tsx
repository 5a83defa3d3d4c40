// The office layout: one document for the whole application, shared by every
// open window. A save from elsewhere reloads it here, unless the user has
// edits of their own, which are kept.
import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { request } from "../../api/client";
import { ApiError, errorText, sentenceFor } from "../../api/errors";
import { useEnvelopes } from "../../app/live";
import { Button } from "../../ui/button";
import { checkLayout, layoutText } from "./office";

export interface OfficeSettings {
  config: Record<string, unknown> | null;
  updated_at?: string;
}

const officeKey = ["settings", "office"] as const;
export const officeApi = {
  get: () => request<OfficeSettings>("GET", "/v1/settings/office"),
  put: (config: Record<string, unknown>) => request<OfficeSettings>("PUT", "/v1/settings/office", { body: { config } }),
};

function refusal(err: unknown): string {
  if (err instanceof ApiError) {
    return err.code === "invalid_request" ? "The server did not accept this layout." : sentenceFor(err.code);
  }
  return errorText(err);
}

export function Office() {
  const qc = useQueryClient();
  const stored = useQuery({ queryKey: officeKey, queryFn: officeApi.get });
  // What the user typed, until it is saved; null while the editor shows the stored layout.
  const [draft, setDraft] = useState<string | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  // The save time of the layout the edits began from: a newer one while
  // editing was saved elsewhere (this window's own save clears the edits).
  const [base, setBase] = useState("");

  useEnvelopes(["settings.updated"], (e) => {
    const key = (e.payload as { key?: unknown } | null)?.key;
    if (key === "office_layout") void qc.invalidateQueries({ queryKey: officeKey });
  });

  const save = useMutation({
    mutationFn: officeApi.put,
    onMutate: () => setProblem(null),
    onSuccess: (s) => {
      qc.setQueryData(officeKey, s);
      setDraft(null);
    },
    onError: (e) => setProblem(refusal(e)),
  });

  if (stored.isPending) return <p className="text-sm text-muted">Reading the office layout…</p>;
  if (stored.error) return <p role="alert" className="text-sm text-danger">{refusal(stored.error)}</p>;
  const s = stored.data;
  const text = draft ?? layoutText(s.config);
  const version = s.config && typeof s.config.version === "number" ? s.config.version : null;
  const elsewhere = draft !== null && !save.isPending && (s.updated_at ?? "") !== base;
  const discard = () => {
    setDraft(null);
    setProblem(null);
  };

  return (
    <section aria-label="Office layout" className="flex flex-col gap-3">
      <h2 className="text-sm font-semibold">Office layout</h2>
      <p data-testid="office-state" className="text-[13px] text-muted">
        {s.config === null
          ? "No layout saved yet."
          : `Version ${version ?? "?"}, saved ${s.updated_at ? new Date(s.updated_at).toLocaleString() : "earlier"}.`}
      </p>
      {elsewhere ? (
        <div role="status" className="flex items-center gap-2 text-[13px] text-warn">
          The layout was saved in another window; your edits are kept.
          <Button
            size="sm"
            onClick={discard}
          >
            Show the saved layout
          </Button>
        </div>
      ) : null}
      <label htmlFor="office-layout" className="text-[13px] font-medium">
        Layout (JSON)
      </label>
      <textarea
        id="office-layout"
        spellCheck={false}
        value={text}
        placeholder='{"version": 1}'
        onChange={(e) => {
          if (draft === null) setBase(s.updated_at ?? "");
          setDraft(e.target.value);
        }}
        className="h-64 rounded-md border border-line bg-panel p-2 font-mono text-[12px]"
      />
      {problem ? (
        <p role="alert" className="text-sm text-danger">
          {problem}
        </p>
      ) : null}
      <div className="flex gap-2">
        <Button
          variant="primary"
          disabled={draft === null || save.isPending}
          onClick={() => {
            const checked = checkLayout(text);
            if (!checked.ok) {
              setProblem(checked.problem);
              return;
            }
            save.mutate(checked.config);
          }}
        >
          Save
        </Button>
        <Button
          disabled={draft === null}
          onClick={discard}
        >
          Discard edits
        </Button>
      </div>
    </section>
  );
}
