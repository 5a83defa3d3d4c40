import { describe, expect, it } from "vitest";
import { ApiError } from "../../api/errors";
import type { RequestRecord, Run } from "./api";
import { batchProgress, draftOf, fold, holdsMask, inputOf, jsonTree, MASK, parseHeaders, refusal } from "./model";

const record: RequestRecord = {
  id: "api/a.http#0",
  file: "api/a.http",
  index: 0,
  title: "List",
  method: "GET",
  url: "{{baseUrl}}/items",
  line: 3,
  end: 9,
  expects: 1,
  headers: [{ name: "Accept", value: "application/json" }],
  body: "",
  expectLines: ["status == 200"],
  vars: ["baseUrl"],
};

describe("header lines", () => {
  it.each([
    ["Accept: json", [{ name: "Accept", value: "json" }], null],
    ["  X-A :  1 \n\nX-B:", [{ name: "X-A", value: "1" }, { name: "X-B", value: "" }], null],
    ["Authorization: Bearer a:b", [{ name: "Authorization", value: "Bearer a:b" }], null],
    ["Accept: json\nno colon here", [{ name: "Accept", value: "json" }], 2],
    [": value", [], 1],
    ["Accept: a\r\nX: b\r", [{ name: "Accept", value: "a" }, { name: "X", value: "b" }], null],
  ])("%j", (text, headers, bad) => {
    expect(parseHeaders(text)).toEqual({ headers, bad });
  });
});

describe("the input a save sends", () => {
  it("carries the lines the request was read from, trimmed expectations and an upper-case method", () => {
    const d = { ...draftOf(record), method: " post ", expects: " status == 201 \n\n body.id == 1" };
    expect(inputOf(d, record)).toEqual({
      method: "POST",
      url: "{{baseUrl}}/items",
      headers: [{ name: "Accept", value: "application/json" }],
      body: "",
      expectLines: ["status == 201", "body.id == 1"],
      title: "List",
      line: 3,
      end: 9,
    });
  });

  it("names the header line it cannot read", () => {
    expect(inputOf({ ...draftOf(record), headers: "Accept: a\nbroken" }, record)).toEqual({ bad: 2 });
  });

  it("sees a masked private value in any field", () => {
    expect(holdsMask(draftOf(record))).toBe(false);
    for (const field of ["url", "headers", "body", "expects", "title"] as const) {
      expect(holdsMask({ ...draftOf(record), [field]: `x ${MASK} y` })).toBe(true);
    }
  });
});

describe("a body's JSON tree", () => {
  it("folds objects and arrays and leaves other bodies as text", () => {
    const tree = jsonTree(' {"a": [1, "two", null], "b": {"c": true}} ', false);
    expect(tree?.kind).toBe("object");
    if (tree?.kind !== "object") return;
    expect(tree.entries.map(([k, v]) => [k, fold(v)])).toEqual([
      ["a", "[ 3 items ]"],
      ["b", "{ 1 key }"],
    ]);
    expect(jsonTree("[1]", true)).toBeNull();
    expect(jsonTree('"text"', false)).toBeNull();
    expect(jsonTree("{not json", false)).toBeNull();
  });
});

describe("batch progress", () => {
  const run = (request_id: string, env: string, started_at: string): Run => ({
    run_id: `${request_id}-${started_at}`,
    project_id: "p",
    key: request_id,
    request_id,
    file: "a.http",
    title: "t",
    method: "GET",
    env,
    state: "pass",
    passed: 1,
    total: 1,
    started_at,
    initiator: { kind: "user" },
  });
  it("counts each tested request of the batch's environment once, from the batch's start", () => {
    const start = Date.parse("2026-01-01T10:00:00Z");
    const tested = new Set(["a#0", "a#1", "a#2"]);
    const runs = [
      run("a#0", "dev", "2026-01-01T10:00:01Z"),
      run("a#0", "dev", "2026-01-01T10:00:02Z"),
      run("a#1", "prod", "2026-01-01T10:00:02Z"),
      run("a#2", "dev", "2026-01-01T09:00:00Z"),
      run("b#0", "dev", "2026-01-01T10:00:03Z"),
    ];
    expect(batchProgress(runs, "dev", start, tested)).toBe(1);
  });
});

it("a refusal reads as this screen's sentence with the server's detail", () => {
  expect(refusal(new ApiError("api_curl_invalid", 400, "unknown flag --x"), { api_curl_invalid: "Bad curl." })).toBe(
    "Bad curl. unknown flag --x",
  );
  expect(refusal(new ApiError("something_new", 500), {})).toBe("Something new.");
});
