import { describe, expect, it } from "vitest";
import { parseCSV } from "./csv";

describe("parseCSV", () => {
  it.each([
    ["plain rows", "a,b\n1,2\n", [["a", "b"], ["1", "2"]]],
    ["no final line break", "a,b\n1,2", [["a", "b"], ["1", "2"]]],
    ["CRLF rows", "a,b\r\n1,2\r\n", [["a", "b"], ["1", "2"]]],
    ["quoted comma and quote", 'name,note\n"Shoe, red","say ""hi"""\n', [["name", "note"], ["Shoe, red", 'say "hi"']]],
    ["line break inside quotes", 'a\n"two\nlines"\n', [["a"], ["two\nlines"]]],
    ["empty cells", ",x,\n", [["", "x", ""]]],
    ["empty text", "", []],
  ])("%s", (_name, text, rows) => {
    expect(parseCSV(text)).toEqual(rows);
  });
});
