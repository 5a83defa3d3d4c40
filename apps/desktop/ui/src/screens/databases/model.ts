// What the database screen works out for itself: where a page stands in a
// table, the filters a row query sends, and the sentence of a refusal.
import { ApiError, errorText, sentenceFor } from "../../api/errors";
import { filterOps, type Filter } from "./api";

export const PAGE_SIZE = 100;

export interface PageSpan {
  from: number;
  to: number;
  // Pages in all, or null when the total is not known.
  pages: number | null;
  page: number;
  hasNext: boolean;
}

export function span(offset: number, limit: number, shown: number, total: number): PageSpan {
  const known = total >= 0;
  return {
    from: shown === 0 ? 0 : offset + 1,
    to: offset + shown,
    pages: known ? Math.max(1, Math.ceil(total / limit)) : null,
    page: Math.floor(offset / limit) + 1,
    hasNext: known ? offset + shown < total : shown === limit,
  };
}

// The offset of the last page of a table of `total` rows.
export function lastOffset(total: number, limit: number): number {
  if (total <= 0) return 0;
  return Math.floor((total - 1) / limit) * limit;
}

// Filters as the server takes them: one without a column, or a comparison
// without a value, is still being written and is left out.
export function activeFilters(filters: Filter[]): Filter[] {
  return filters.filter((f) => {
    if (!f.column) return false;
    const op = filterOps.find((o) => o.op === f.op);
    if (!op) return false;
    return !op.value || f.value !== "";
  }).map((f) => (filterOps.find((o) => o.op === f.op)!.value ? f : { ...f, value: "" }));
}

export function refusal(err: unknown, sentences: Record<string, string>): string {
  if (err instanceof ApiError) {
    const s = sentences[err.code] ?? sentenceFor(err.code);
    return err.detail ? `${s} ${err.detail}` : s;
  }
  return errorText(err);
}
