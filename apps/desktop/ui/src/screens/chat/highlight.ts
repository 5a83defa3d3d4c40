// Static highlighting of a code block: the language's Lezer parser and the
// class highlighter, turned into spans of text. Nothing here makes HTML from
// the code; each token is a text node with a class.
import { classHighlighter, highlightCode } from "@lezer/highlight";
import type { Parser } from "@lezer/common";
import { parser as cpp } from "@lezer/cpp";
import { parser as css } from "@lezer/css";
import { parser as go } from "@lezer/go";
import { parser as js } from "@lezer/javascript";
import { parser as json } from "@lezer/json";
import { parser as python } from "@lezer/python";
import { parser as rust } from "@lezer/rust";

const ts = js.configure({ dialect: "ts jsx" });
const jsx = js.configure({ dialect: "jsx" });

const byName: Record<string, Parser> = {
  c: cpp, cc: cpp, cpp, cxx: cpp, h: cpp, hpp: cpp, "c++": cpp,
  css,
  go, golang: go,
  js: jsx, javascript: jsx, jsx, mjs: jsx, cjs: jsx,
  ts, typescript: ts, tsx: ts,
  json, jsonc: json,
  py: python, python,
  rs: rust, rust,
};

export interface Token {
  text: string;
  cls: string;
}

// Lines of tokens; an unknown language or a very long block stays plain.
export function highlight(code: string, lang: string | undefined): Token[][] {
  const lines: Token[][] = [[]];
  const parser = lang ? byName[lang.toLowerCase()] : undefined;
  if (!parser || code.length > 200_000) {
    return code.split("\n").map((l) => [{ text: l, cls: "" }]);
  }
  highlightCode(
    code,
    parser.parse(code),
    classHighlighter,
    (text, cls) => lines[lines.length - 1]!.push({ text, cls }),
    () => lines.push([]),
  );
  return lines;
}
