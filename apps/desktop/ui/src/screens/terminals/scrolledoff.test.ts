import { Terminal } from "@xterm/xterm";
import { afterEach, describe, expect, it } from "vitest";
import { dropScrolledOff } from "./scrolledoff";

const opened: Terminal[] = [];
afterEach(() => {
  for (const t of opened.splice(0)) t.dispose();
});

function terminal() {
  const t = new Terminal({ cols: 20, rows: 5, scrollback: 30, allowProposedApi: true });
  opened.push(t);
  return t;
}

const write = (t: Terminal, data: string) => new Promise<void>((done) => t.write(data, done));

// Everything of the terminal's state a write of text could leave different:
// each row's text, wrap flag and first cells' colours, the cursor, the
// scroll position, the buffer in use and the title.
function state(t: Terminal, title: string) {
  const b = t.buffer.active;
  const rows = [];
  for (let y = 0; y < b.length; y++) {
    const line = b.getLine(y)!;
    const colours = [0, 1, 19].map((x) => {
      const c = line.getCell(x)!;
      return `${c.getFgColor()}/${c.getBgColor()}/${c.getWidth()}`;
    });
    rows.push(`${line.isWrapped ? "+" : " "}${line.translateToString()}|${colours.join(",")}`);
  }
  return { type: b.type, rows, x: b.cursorX, y: b.cursorY, base: b.baseY, viewport: b.viewportY, title };
}

// `count` lines made by `line(n)`, each ending "\r\n".
const lines = (count: number, line: (n: number) => string) =>
  Array.from({ length: count }, (_, n) => `${line(n)}\r\n`).join("");

const flood = lines(1500, (n) => `line ${n}`);

// What the desktop marks plain, said another way than the pane's own check.
const isPlain = (s: string) => /^[\t\n\r\x20-\x7e\xa0-\ud7ff\ue000-\uffff]*$/.test(s);

// `data` cut every `size` characters, an empty piece among them: a cut
// between a carriage return and its line feed, or a line feed first in a
// piece, must find the same place as in the joined text.
function cutEvery(data: string, size: number): string[] {
  const pieces = [""];
  for (let i = 0; i < data.length; i += size) pieces.push(data.slice(i, i + size));
  return pieces;
}

describe("dropScrolledOff", () => {
  it.each([
    { name: "a flood after a prompt", before: "$ ", data: flood + "$ ", cut: true },
    { name: "a flood after a line begun but not ended", before: "half a li", data: "ne\r\n" + flood, cut: true },
    {
      name: "wrapping lines of wide characters and tabs",
      before: "",
      data: lines(1500, (n) => `${n}\tこんにちは世界 and some more text to wrap ${n}`) + "tail",
      cut: true,
    },
    { name: "a flood on a background colour", before: "\x1b[41;33m", data: flood + "\x1b[0m", cut: true },
    { name: "a flood in the alternate buffer", before: "\x1b[?1049h", data: flood, cut: true },
    { name: "a flood ended by a carriage return alone", before: "", data: flood + "progress 10%\rprogress 20%", cut: true },
    { name: "a flood whose last lines hold escapes", before: "", data: flood + "\x1b[32mgreen\x1b[0m\r\n\x1b[2Kx", cut: true },
    { name: "too few lines to leave the buffer", before: "", data: lines(200, (n) => `line ${n}`), cut: false },
    { name: "a flood inside an unfinished title", before: "\x1b]0;a title ", data: flood + "\x07", cut: false },
    { name: "a flood inside an unfinished sequence", before: "\x1b[3", data: flood, cut: false },
    {
      // Line feeds keep the cursor's column: the text after them starts
      // where the last carriage return left it.
      name: "line feeds alone after a line begun",
      before: "half",
      data: flood + "\n".repeat(1500) + "end",
      cut: true,
    },
    { name: "a flood in a scroll region short of the bottom", before: "\x1b[1;4r\x1b[4;1H", data: flood, cut: false },
    { name: "a flood in a scroll region short of the top", before: "\x1b[3r\x1b[5;1H", data: flood, cut: false },
    { name: "a flood holding an escape early on", before: "", data: "\x1b[1m" + flood, cut: false },
    { name: "a flood holding a backspace early on", before: "", data: "ab\b" + flood, cut: false },
    { name: "a flood holding an emoji early on", before: "", data: "🙂\r\n" + flood, cut: false },
    { name: "lines ended by line feeds alone", before: "", data: flood.replaceAll("\r\n", "\n"), cut: false },
    { name: "the second half of a surrogate pair first", before: "\ud83d", data: "\ude42" + flood, cut: false },
  ])("leaves xterm.js as the whole write does: $name", async ({ before, data, cut }) => {
    const whole = terminal();
    const dropped = terminal();
    const titles = ["", ""];
    whole.onTitleChange((s) => (titles[0] = s));
    dropped.onTitleChange((s) => (titles[1] = s));
    await write(whole, before);
    await write(dropped, before);
    const sent = dropScrolledOff(dropped, [data]);
    expect(sent.length < data.length).toBe(cut);
    for (const size of [1, 7, 4096]) {
      const pieces = cutEvery(data, size);
      expect(dropScrolledOff(dropped, pieces)).toBe(sent);
      // Pieces the desktop found plain are not read again, to the same end.
      expect(dropScrolledOff(dropped, pieces, pieces.map(isPlain))).toBe(sent);
    }
    await write(whole, data);
    await write(dropped, sent);
    expect(state(dropped, titles[1]!)).toEqual(state(whole, titles[0]!));
  });

  it("keeps the write whole while the view is scrolled up", async () => {
    const whole = terminal();
    const dropped = terminal();
    for (const t of [whole, dropped]) {
      await write(t, lines(40, (n) => `old ${n}`));
      t.scrollLines(-3);
    }
    const sent = dropScrolledOff(dropped, [flood]);
    expect(sent).toBe(flood);
    await write(whole, flood);
    await write(dropped, sent);
    expect(state(dropped, "")).toEqual(state(whole, ""));
  });
});
