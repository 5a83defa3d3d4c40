import { describe, expect, it } from "vitest";
import { activeFilters, lastOffset, span } from "./model";

describe("where a page stands", () => {
  it.each([
    // offset, limit, shown, total -> from, to, pages, page, hasNext
    [0, 100, 100, 10000, { from: 1, to: 100, pages: 100, page: 1, hasNext: true }],
    [9900, 100, 100, 10000, { from: 9901, to: 10000, pages: 100, page: 100, hasNext: false }],
    [100, 100, 11, 111, { from: 101, to: 111, pages: 2, page: 2, hasNext: false }],
    [0, 100, 0, 0, { from: 0, to: 0, pages: 1, page: 1, hasNext: false }],
    // An unknown total: another page may follow a full one.
    [200, 100, 100, -1, { from: 201, to: 300, pages: null, page: 3, hasNext: true }],
    [200, 100, 40, -1, { from: 201, to: 240, pages: null, page: 3, hasNext: false }],
  ])("offset %i limit %i shown %i of %i", (offset, limit, shown, total, want) => {
    expect(span(offset, limit, shown, total)).toEqual(want);
  });

  it.each([
    [10000, 9900],
    [10001, 10000],
    [100, 0],
    [1, 0],
    [0, 0],
    [-1, 0],
  ])("the last page of %i rows starts at %i", (total, want) => {
    expect(lastOffset(total, 100)).toBe(want);
  });
});

it("filters still being written stay out of the query, and value-less ones send no value", () => {
  expect(
    activeFilters([
      { column: "name", op: "contains", value: "ab" },
      { column: "name", op: "eq", value: "" },
      { column: "", op: "eq", value: "x" },
      { column: "deleted_at", op: "null", value: "left over" },
      { column: "id", op: "gt", value: "0" },
    ]),
  ).toEqual([
    { column: "name", op: "contains", value: "ab" },
    { column: "deleted_at", op: "null", value: "" },
    { column: "id", op: "gt", value: "0" },
  ]);
});
