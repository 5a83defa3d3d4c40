import { describe, expect, it } from "vitest";
import { FrameReader } from "./sse";

describe("FrameReader", () => {
  const cases: Array<{ name: string; chunks: string[]; want: Array<{ id: string | null; event: string; data: string }> }> = [
    { name: "one frame", chunks: ["id: 7\nevent: stream\ndata: {}\n\n"], want: [{ id: "7", event: "stream", data: "{}" }] },
    { name: "CR LF lines", chunks: ["id: 1\r\nevent: stream\r\ndata: x\r\n\r\n"], want: [{ id: "1", event: "stream", data: "x" }] },
    { name: "CR LF split between chunks", chunks: ["id: 1\r", "\ndata: x\r", "\n\r", "\n"], want: [{ id: "1", event: "message", data: "x" }] },
    { name: "comments and heartbeats", chunks: [": prelude\n\n: hb\n\ndata: a\n\n: hb\n\n"], want: [{ id: null, event: "message", data: "a" }] },
    { name: "data over several lines", chunks: ["data: a\ndata: b\n\n"], want: [{ id: null, event: "message", data: "a\nb" }] },
    { name: "one byte at a time", chunks: [..."id: 3\ndata: {\"k\":1}\n\n"], want: [{ id: "3", event: "message", data: '{"k":1}' }] },
    { name: "no space after the colon", chunks: ["id:9\ndata:z\n\n"], want: [{ id: "9", event: "message", data: "z" }] },
    { name: "an unfinished frame waits", chunks: ["id: 1\ndata: x\n"], want: [] },
  ];
  it.each(cases)("$name", ({ chunks, want }) => {
    const r = new FrameReader();
    const got = chunks.flatMap((c) => r.push(c));
    expect(got).toEqual(want);
  });
});
