// The user's own statement against a connection. A connection to a host off
// this machine runs it read-only; the screen says so before anything runs,
// and a refusal shows with its code, the statement kept in the editor.
import { useMutation } from "@tanstack/react-query";
import { Play } from "lucide-react";
import { useState } from "react";
import { ApiError } from "../../api/errors";
import { Button } from "../../ui/button";
import { dbApi, dbSentences, type Conn, type DbPage } from "./api";
import { Grid } from "./Grid";
import { refusal } from "./model";
import { SqlEditor } from "./SqlEditor";

// Statements typed per connection survive switching tabs and connections.
const typed = new Map<string, string>();

export function QueryView({ projectId, conn }: { projectId: string; conn: Conn }) {
  const [sql, setSql] = useState(() => typed.get(conn.id) ?? "");
  const [page, setPage] = useState<DbPage | null>(null);
  const run = useMutation({
    mutationFn: (text: string) => dbApi.query(projectId, conn.id, text),
    onSuccess: setPage,
  });
  const go = () => {
    if (!sql.trim() || run.isPending) return;
    run.mutate(sql);
  };
  const err = run.error;
  return (
    <div className="flex flex-col gap-3">
      {conn.readOnly ? (
        <p data-testid="read-only-rule" className="rounded-md border border-warn px-3 py-2 text-[13px] text-warn">
          {conn.target} is not on this machine: statements run in a read-only transaction, and one that changes data is refused.
        </p>
      ) : (
        <p className="text-[12px] text-muted">Statements run in one transaction, committed when they succeed; at most 500 rows are shown.</p>
      )}
      <SqlEditor
        value={sql}
        kind={conn.kind}
        onChange={(v) => {
          setSql(v);
          typed.set(conn.id, v);
        }}
        onRun={go}
      />
      <div className="flex items-center gap-3">
        <Button variant="primary" disabled={!sql.trim() || run.isPending} onClick={go}>
          <Play aria-hidden className="h-4 w-4" /> {run.isPending ? "Running…" : "Run"}
        </Button>
        <span className="text-[12px] text-muted">Ctrl+Enter</span>
        {page && !run.isPending && !err ? (
          <span data-testid="query-summary" className="text-[12px] text-muted">
            {page.affected >= 0
              ? `${page.affected} ${page.affected === 1 ? "row" : "rows"} changed`
              : `${page.rows.length} ${page.rows.length === 1 ? "row" : "rows"}${page.truncated ? " (cut at 500)" : ""}`}
            {` · ${page.ms} ms`}
          </span>
        ) : null}
      </div>
      {err ? (
        <div role="alert" data-testid="query-error" className="flex flex-col gap-0.5 rounded-md border border-danger px-3 py-2 text-sm text-danger">
          <span>{refusal(err, dbSentences)}</span>
          {err instanceof ApiError ? <code className="text-[12px]">{err.code}</code> : null}
        </div>
      ) : null}
      {page && !err && page.columns.length > 0 ? <Grid label="Statement result" columns={page.columns} rows={page.rows} /> : null}
    </div>
  );
}
