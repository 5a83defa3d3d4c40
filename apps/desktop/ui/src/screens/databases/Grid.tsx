// Rows of a table or a statement in a grid that draws only the rows in view,
// so a page of 500 rows of wide tables scrolls as lightly as one of ten.
import { useVirtualizer } from "@tanstack/react-virtual";
import { ArrowDown, ArrowUp, KeyRound } from "lucide-react";
import { useEffect, useRef } from "react";
import { cx } from "../../ui/cx";
import { cellText, type Cell, type Column } from "./api";

const ROW = 28;
const COL = 168;

export function Grid({ columns, rows, label, sort, desc, onSort, first = 0 }: {
  columns: Column[];
  rows: Cell[][];
  label: string;
  sort?: string;
  desc?: boolean;
  onSort?: (column: string) => void;
  // The number of the first row, for the row numbers along the side.
  first?: number;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({ count: rows.length, getScrollElement: () => scroller.current, estimateSize: () => ROW, overscan: 6 });
  const width = 56 + columns.length * COL;
  // Another page starts at its top, not where the last one was left.
  useEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [rows]);
  return (
    <div
      ref={scroller}
      role="grid"
      aria-label={label}
      aria-rowcount={rows.length + 1}
      aria-colcount={columns.length}
      data-testid="grid"
      className="h-[28rem] overflow-auto rounded-lg border border-line bg-panel font-mono text-[12.5px]"
    >
      <div style={{ width }} className="sticky top-0 z-10 flex border-b border-line bg-raised" role="row" aria-rowindex={1}>
        <div className="w-14 shrink-0 px-2 py-1.5 text-right text-muted" aria-hidden>
          #
        </div>
        {columns.map((c) => (
          <div key={c.name} role="columnheader" style={{ width: COL }} className="shrink-0 truncate border-l border-line px-2 py-1">
            {onSort ? (
              <button type="button" onClick={() => onSort(c.name)} className="flex w-full items-center gap-1 text-left" title={`${c.name} ${c.type}`}>
                {c.pk ? <KeyRound aria-label="primary key" className="h-3 w-3 text-warn" /> : null}
                <span className="truncate font-sans font-medium">{c.name}</span>
                {sort === c.name ? desc ? <ArrowDown aria-label="descending" className="h-3 w-3" /> : <ArrowUp aria-label="ascending" className="h-3 w-3" /> : null}
              </button>
            ) : (
              <span className="truncate font-sans font-medium" title={c.type}>
                {c.name}
              </span>
            )}
            <span className="block truncate text-[10.5px] text-muted">{c.type}</span>
          </div>
        ))}
      </div>
      <div style={{ height: v.getTotalSize(), width, position: "relative" }}>
        {v.getVirtualItems().map((item) => {
          const row = rows[item.index]!;
          return (
            <div
              key={item.key}
              role="row"
              data-testid="grid-row"
              aria-rowindex={item.index + 2}
              className="absolute left-0 flex border-b border-line hover:bg-raised"
              style={{ top: item.start, height: ROW, width }}
            >
              <div className="w-14 shrink-0 px-2 py-1 text-right text-muted">{first + item.index + 1}</div>
              {row.map((cell, i) => (
                <div
                  key={i}
                  role="gridcell"
                  style={{ width: COL }}
                  title={cellText(cell)}
                  className={cx("shrink-0 truncate border-l border-line px-2 py-1", cell === null && "italic text-muted")}
                >
                  {cellText(cell)}
                </div>
              ))}
            </div>
          );
        })}
      </div>
    </div>
  );
}
