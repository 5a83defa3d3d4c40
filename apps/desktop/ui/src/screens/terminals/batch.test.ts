import { describe, expect, it } from "vitest";
import { OutputBatch } from "./batch";

// A stand-in for xterm.js: keeps each write and its done until parse() runs it.
function fakeTerm() {
  const writes: { data: string; done: () => void }[] = [];
  return {
    writes,
    write: (data: string, done: () => void) => writes.push({ data, done }),
    parse: (i: number) => writes[i]!.done(),
  };
}

const turn = () => new Promise<void>((r) => setTimeout(r, 0));

describe("OutputBatch", () => {
  it("joins the pieces of one turn into one write and settles them once it is parsed", async () => {
    const t = fakeTerm();
    const b = new OutputBatch(t.write, 100);
    const settled: string[] = [];
    for (const p of ["ab", "cd", "ef"]) void b.add(p).then(() => settled.push(p));
    await turn();
    expect(t.writes.map((w) => w.data)).toEqual(["abcdef"]);
    expect(settled).toEqual([]);
    t.parse(0);
    await turn();
    expect(settled).toEqual(["ab", "cd", "ef"]);
  });

  it("keeps one write in xterm.js at a time and sends what came meanwhile as the next", async () => {
    const t = fakeTerm();
    const b = new OutputBatch(t.write, 100);
    void b.add("1");
    await turn();
    const later = [b.add("2"), b.add("3")];
    await turn();
    void b.add("4");
    await turn();
    expect(t.writes.map((w) => w.data)).toEqual(["1"]);
    t.parse(0);
    expect(t.writes.map((w) => w.data)).toEqual(["1", "234"]);
    let done = false;
    void Promise.all(later).then(() => (done = true));
    await turn();
    expect(done).toBe(false);
    t.parse(1);
    await turn();
    expect(done).toBe(true);
    // Idle again: the next piece goes at once, alone.
    void b.add("5");
    await turn();
    expect(t.writes.map((w) => w.data)).toEqual(["1", "234", "5"]);
  });

  it.each([
    { name: "pieces that pass the limit together", pieces: ["aaaa", "bbbb", "cc"], limit: 7, want: ["aaaa", "bbbbcc"] },
    { name: "a piece longer than the limit", pieces: ["a", "bbbbbbbbbbbb", "c"], limit: 8, want: ["a", "bbbbbbbbbbbb", "c"] },
    { name: "pieces that fill it exactly", pieces: ["aaaa", "bbbb"], limit: 8, want: ["aaaabbbb"] },
  ])("cuts the writes at the limit and hands them over one at a time: $name", async ({ pieces, limit, want }) => {
    const t = fakeTerm();
    const b = new OutputBatch(t.write, limit);
    const all = Promise.all(pieces.map((p) => b.add(p)));
    await turn();
    // Each write is parsed as it comes; the next goes once the one before is
    // done, never beside it.
    for (let i = 0; i < t.writes.length; i++) {
      expect(t.writes.length).toBe(i + 1);
      t.parse(i);
      await turn();
    }
    expect(t.writes.map((w) => w.data)).toEqual(want);
    expect(t.writes.map((w) => w.data).join("")).toBe(pieces.join(""));
    await all;
  });

  it("in a flood waits for the next write to fill, up to the gather time, and never after a small write", async () => {
    const t = fakeTerm();
    const b = new OutputBatch(t.write, 8, { write: 4, ms: 40 });
    void b.add("aaaa");
    await turn();
    t.parse(0);
    // After a write of flood size a small rest waits; more that fills the
    // limit goes at once.
    void b.add("bb");
    await turn();
    expect(t.writes.map((w) => w.data)).toEqual(["aaaa"]);
    void b.add("cccccc");
    await turn();
    expect(t.writes.map((w) => w.data)).toEqual(["aaaa", "bbcccccc"]);
    t.parse(1);
    // A rest that does not fill it goes once the gather time is over.
    void b.add("dd");
    await new Promise((r) => setTimeout(r, 10));
    expect(t.writes.length).toBe(2);
    await new Promise((r) => setTimeout(r, 60));
    expect(t.writes.map((w) => w.data)).toEqual(["aaaa", "bbcccccc", "dd"]);
    // After that small write the next piece goes at once.
    t.parse(2);
    void b.add("e");
    await turn();
    expect(t.writes.map((w) => w.data)).toEqual(["aaaa", "bbcccccc", "dd", "e"]);
  });
});
