import { describe, expect, it } from "vitest";
import { OutputBatch } from "./batch";

// A stand-in for xterm.js: keeps each write and its done until parse() runs it.
function fakeTerm() {
  const writes: { data: string; done: () => void; plain: boolean[] }[] = [];
  return {
    writes,
    write: (pieces: string[], done: () => void, plain: boolean[]) =>
      writes.push({ data: pieces.join(""), done, plain: [...plain] }),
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
    // Which pieces the desktop found plain goes with them into their writes.
    const plain = pieces.map((_, i) => i % 2 === 0);
    const all = Promise.all(pieces.map((p, i) => b.add(p, plain[i])));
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
    expect(t.writes.flatMap((w) => w.plain)).toEqual(plain);
    await all;
  });
});
