// An agent's folder, read only: its files, and the chosen one as text,
// Markdown, a table (CSV and workbooks, one table per sheet) or an image
// fetched with the bearer and shown from memory.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { RefreshCw } from "lucide-react";
import { lazy, Suspense, useEffect, useState } from "react";
import { baseURL, connection } from "../../api/client";
import { Button } from "../../ui/button";
import { cx } from "../../ui/cx";
import { Table, Td, Th, Tr } from "../../ui/table";
import { staffApi, staffError, staffKeys, type FileContent, type Sheet } from "./api";
import { parseCSV } from "./csv";

const Markdown = lazy(() => import("../chat/Markdown"));
const imageTypes = /\.(png|jpe?g|webp)$/i;

function SheetTable({ sheet }: { sheet: Sheet }) {
  const [head, ...rows] = sheet.rows;
  return (
    <section aria-label={`Sheet ${sheet.name}`} className="flex flex-col gap-1">
      <h3 className="text-[13px] font-semibold">{sheet.name}</h3>
      <div className="overflow-x-auto">
        <Table label={sheet.name}>
          {head ? (
            <thead>
              <tr>
                {head.map((c, i) => (
                  <Th key={i}>{c}</Th>
                ))}
              </tr>
            </thead>
          ) : null}
          <tbody>
            {rows.map((r, i) => (
              <Tr key={i}>
                {r.map((c, j) => (
                  <Td key={j}>{c}</Td>
                ))}
              </Tr>
            ))}
          </tbody>
        </Table>
      </div>
      {sheet.total > sheet.rows.length ? (
        <p className="text-[12px] text-muted">
          The first {sheet.rows.length} of {sheet.total} rows.
        </p>
      ) : null}
    </section>
  );
}

function ImageView({ agentId, name }: { agentId: string; name: string }) {
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let made: string | null = null;
    let live = true;
    void (async () => {
      try {
        const c = await connection();
        const res = await fetch(baseURL(c) + staffApi.imagePath(agentId, name), { headers: { Authorization: `Bearer ${c.token}` } });
        if (!res.ok) throw new Error(String(res.status));
        made = URL.createObjectURL(await res.blob());
        if (live) setUrl(made);
      } catch {
        if (live) setFailed(true);
      }
    })();
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [agentId, name]);
  if (failed) return <p role="alert" className="text-[13px] text-danger">The image could not be read.</p>;
  return url ? <img src={url} alt={name} className="max-h-[60vh] max-w-full rounded border border-line" /> : null;
}

function Content({ agentId, content }: { agentId: string; content: FileContent }) {
  if (imageTypes.test(content.name)) return <ImageView agentId={agentId} name={content.name} />;
  if (content.sheets?.length) return <>{content.sheets.map((s) => <SheetTable key={s.name} sheet={s} />)}</>;
  const text = content.text ?? "";
  if (/\.csv$/i.test(content.name)) return <SheetTable sheet={{ name: content.name, rows: parseCSV(text), total: 0 }} />;
  if (content.kind === "markdown") {
    return (
      <Suspense fallback={<pre className="whitespace-pre-wrap text-sm">{text}</pre>}>
        <Markdown text={text} />
      </Suspense>
    );
  }
  if (content.kind === "other" && !text) return <p className="text-[13px] text-muted">This file is not shown here.</p>;
  return <pre className="overflow-x-auto whitespace-pre-wrap rounded-md border border-line bg-raised p-3 font-mono text-[12px]">{text}</pre>;
}

export function Files({ agentId }: { agentId: string }) {
  const qc = useQueryClient();
  const files = useQuery({ queryKey: staffKeys.files(agentId), queryFn: () => staffApi.files(agentId) });
  const [open, setOpen] = useState<string | null>(null);
  const content = useQuery({
    queryKey: staffKeys.file(agentId, open ?? ""),
    queryFn: () => staffApi.file(agentId, open!),
    enabled: !!open && !imageTypes.test(open),
  });
  const list = files.data?.files ?? [];
  return (
    <div className="flex gap-4">
      <section aria-label="Files" className="flex w-64 shrink-0 flex-col gap-1 text-[13px]">
        <div className="flex items-center justify-between">
          <span className="truncate text-[12px] text-muted" title={files.data?.path}>
            {files.data?.path}
          </span>
          <Button size="sm" variant="ghost" aria-label="Read the folder again" onClick={() => void qc.invalidateQueries({ queryKey: staffKeys.files(agentId) })}>
            <RefreshCw aria-hidden className="h-3.5 w-3.5" />
          </Button>
        </div>
        {files.error ? <p role="alert" className="text-danger">{staffError(files.error)}</p> : null}
        {list.length === 0 && !files.isPending ? <p className="text-muted">The folder is empty.</p> : null}
        {list.map((f) => (
          <button
            key={f.name}
            type="button"
            onClick={() => setOpen(f.name)}
            className={cx("truncate rounded px-2 py-1 text-left hover:bg-raised", f.name === open && "bg-raised font-medium")}
          >
            {f.name}
          </button>
        ))}
      </section>
      <div className="min-w-0 flex-1" data-testid="file-view">
        {!open ? <p className="text-[13px] text-muted">Choose a file.</p> : null}
        {open && imageTypes.test(open) ? <ImageView agentId={agentId} name={open} /> : null}
        {content.error ? <p role="alert" className="text-[13px] text-danger">{staffError(content.error)}</p> : null}
        {content.data ? <Content agentId={agentId} content={content.data} /> : null}
      </div>
    </div>
  );
}
