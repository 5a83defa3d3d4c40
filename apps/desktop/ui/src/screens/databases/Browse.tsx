// A connection's tables, and one table's rows a page at a time, sorted by a
// column and narrowed by filters, in the virtualised grid.
import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { ChevronFirst, ChevronLast, ChevronLeft, ChevronRight, Plus, X } from "lucide-react";
import { useMemo, useState } from "react";
import { Button } from "../../ui/button";
import { cx } from "../../ui/cx";
import { dbApi, dbKeys, dbSentences, filterOps, type Conn, type Filter, type RowsQuery, type Table } from "./api";
import { Grid } from "./Grid";
import { activeFilters, lastOffset, PAGE_SIZE, refusal, span } from "./model";

const tableName = (t: Table) => (t.schema && t.schema !== "public" && t.schema !== "main" ? `${t.schema}.${t.name}` : t.name);

export function Browse({ projectId, conn }: { projectId: string; conn: Conn }) {
  const tables = useQuery({ queryKey: dbKeys.tables(projectId, conn.id), queryFn: () => dbApi.tables(projectId, conn.id) });
  const [open, setOpen] = useState<Table | null>(null);
  if (tables.isPending) return <p className="text-sm text-muted">Reading tables…</p>;
  if (tables.error) return <p role="alert" className="text-sm text-danger">{refusal(tables.error, dbSentences)}</p>;
  if (tables.data.length === 0) return <p className="text-sm text-muted">This database has no tables.</p>;
  const current = open ?? tables.data[0]!;
  return (
    <div className="grid grid-cols-[minmax(160px,220px)_1fr] gap-4">
      <ul aria-label="Tables" className="flex max-h-[34rem] flex-col overflow-auto">
        {tables.data.map((t) => {
          const on = t.schema === current.schema && t.name === current.name;
          return (
            <li key={`${t.schema}.${t.name}`}>
              <button
                type="button"
                data-testid="table-row"
                aria-current={on ? "true" : undefined}
                onClick={() => setOpen(t)}
                className={cx("flex w-full items-center gap-2 rounded-md px-2 py-1 text-left text-[13px] hover:bg-raised", on && "bg-raised")}
              >
                <span className="min-w-0 flex-1 truncate font-mono">{tableName(t)}</span>
                <span className="text-[11px] text-muted">{t.view ? "view" : t.rows >= 0 ? t.rows.toLocaleString("en") : ""}</span>
              </button>
            </li>
          );
        })}
      </ul>
      <Rows key={`${current.schema}.${current.name}`} projectId={projectId} conn={conn} table={current} />
    </div>
  );
}

function Rows({ projectId, conn, table }: { projectId: string; conn: Conn; table: Table }) {
  const [offset, setOffset] = useState(0);
  const [sort, setSort] = useState<{ column: string; desc: boolean } | null>(null);
  const [filters, setFilters] = useState<Filter[]>([]);
  const active = useMemo(() => activeFilters(filters), [filters]);
  const q: RowsQuery = {
    schema: table.schema,
    table: table.name,
    limit: PAGE_SIZE,
    offset,
    filters: active,
    ...(sort ? { sort: sort.column, desc: sort.desc } : {}),
  };
  const page = useQuery({
    queryKey: dbKeys.rows(projectId, conn.id, q),
    // The page keeps the offset it was read at: while the next one loads,
    // the rows shown keep their own numbers.
    queryFn: async ({ signal }) => ({ ...(await dbApi.rows(projectId, conn.id, q, signal)), offset: q.offset }),
    placeholderData: keepPreviousData,
  });
  const columns = page.data?.columns ?? [];
  const s = page.data ? span(page.data.offset, PAGE_SIZE, page.data.rows.length, page.data.total) : null;
  const setFilter = (i: number, patch: Partial<Filter>) => {
    setFilters(filters.map((f, j) => (j === i ? { ...f, ...patch } : f)));
    setOffset(0);
  };

  return (
    <div className="flex min-w-0 flex-col gap-2">
      <div className="flex flex-col gap-1.5" aria-label="Filters" role="group">
        {filters.map((f, i) => {
          const op = filterOps.find((o) => o.op === f.op)!;
          return (
            <div key={i} className="flex items-center gap-1.5 text-[13px]" data-testid="filter">
              <select
                aria-label="Column"
                value={f.column}
                onChange={(e) => setFilter(i, { column: e.target.value })}
                className="h-8 rounded-md border border-line bg-panel px-2"
              >
                {columns.map((c) => (
                  <option key={c.name} value={c.name}>
                    {c.name}
                  </option>
                ))}
              </select>
              <select
                aria-label="Comparison"
                value={f.op}
                onChange={(e) => setFilter(i, { op: e.target.value as Filter["op"] })}
                className="h-8 rounded-md border border-line bg-panel px-2"
              >
                {filterOps.map((o) => (
                  <option key={o.op} value={o.op}>
                    {o.label}
                  </option>
                ))}
              </select>
              {op.value ? (
                <input
                  aria-label="Value"
                  value={f.value}
                  onChange={(e) => setFilter(i, { value: e.target.value })}
                  className="h-8 min-w-0 flex-1 rounded-md border border-line bg-panel px-2 font-mono"
                />
              ) : null}
              <Button
                size="sm"
                variant="ghost"
                aria-label="Remove filter"
                onClick={() => {
                  setFilters(filters.filter((_, j) => j !== i));
                  setOffset(0);
                }}
              >
                <X aria-hidden className="h-3.5 w-3.5" />
              </Button>
            </div>
          );
        })}
      </div>
      <div className="flex flex-wrap items-center gap-2">
        <Button
          size="sm"
          variant="ghost"
          disabled={columns.length === 0}
          onClick={() => setFilters([...filters, { column: columns[0]?.name ?? "", op: "eq", value: "" }])}
        >
          <Plus aria-hidden className="h-3.5 w-3.5" /> Filter
        </Button>
        <div className="ml-auto flex items-center gap-1">
          <span data-testid="page-span" className="mr-2 text-[12px] text-muted">
            {s
              ? s.from === 0
                ? "No rows"
                : `Rows ${s.from.toLocaleString("en")}–${s.to.toLocaleString("en")}${page.data!.total >= 0 ? ` of ${page.data!.total.toLocaleString("en")}` : ""}`
              : ""}
          </span>
          <Button size="sm" variant="ghost" aria-label="First page" disabled={offset === 0} onClick={() => setOffset(0)}>
            <ChevronFirst aria-hidden className="h-4 w-4" />
          </Button>
          <Button size="sm" variant="ghost" aria-label="Previous page" disabled={offset === 0} onClick={() => setOffset(Math.max(0, offset - PAGE_SIZE))}>
            <ChevronLeft aria-hidden className="h-4 w-4" />
          </Button>
          <span data-testid="page-number" className="text-[12px] tabular-nums">
            {s ? `${s.page}${s.pages !== null ? ` / ${s.pages}` : ""}` : ""}
          </span>
          <Button size="sm" variant="ghost" aria-label="Next page" disabled={!s?.hasNext || page.isPlaceholderData} onClick={() => setOffset(offset + PAGE_SIZE)}>
            <ChevronRight aria-hidden className="h-4 w-4" />
          </Button>
          <Button
            size="sm"
            variant="ghost"
            aria-label="Last page"
            disabled={!s?.hasNext || !page.data || page.data.total < 0}
            onClick={() => setOffset(lastOffset(page.data!.total, PAGE_SIZE))}
          >
            <ChevronLast aria-hidden className="h-4 w-4" />
          </Button>
        </div>
      </div>
      {page.error ? (
        <p role="alert" className="text-sm text-danger">
          {refusal(page.error, dbSentences)}
        </p>
      ) : null}
      {page.data ? (
        <Grid
          label={`Rows of ${table.name}`}
          columns={page.data.columns}
          rows={page.data.rows}
          first={page.data.offset}
          sort={sort?.column}
          desc={sort?.desc}
          onSort={(column) => {
            setSort(sort?.column === column ? (sort.desc ? null : { column, desc: true }) : { column, desc: false });
            setOffset(0);
          }}
        />
      ) : page.isPending ? (
        <p className="text-sm text-muted">Reading rows…</p>
      ) : null}
    </div>
  );
}
