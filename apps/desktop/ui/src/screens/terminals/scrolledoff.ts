// A large write of plain lines leaves in xterm.js's buffer only its last
// rows: every line before them scrolls through the screen and out of the
// scrollback within the same parse, never drawn. In a flood (a `cat` of a
// large file) parsing those lines is most of the page's work, so a write is
// handed over from the line that can still end up in the buffer, behind a
// carriage return that puts the cursor where the dropped lines would have
// left it. The buffer, the cursor and the scroll position come out as they
// would have; only the lines no one could see again are never parsed.
//
// That holds only while nothing in the dropped part changes the terminal's
// state beyond the rows it writes, so it is cut only when:
// - the dropped part holds printable text, tabs, carriage returns and line
//   feeds only (no escape, no other control, no surrogate);
// - it ends with "\r\n", so the kept part starts at the first column, as the
//   carriage return in front of it starts it;
// - the parser is at rest (not inside a sequence or a string such as a
//   title, which text and line feeds would be part of), with no half of a
//   surrogate pair waiting;
// - the scroll region is the whole screen (inside a smaller one lines are
//   not pushed out but written over in place) and the view is at the bottom
//   (a view scrolled up moves one line for each line that scrolls out).
// The kept part then holds more line feeds than the buffer has rows, so each
// row it leaves comes from the kept part alone. The parser's and the
// buffer's state are private to xterm.js; when a release moves them, writes
// go whole (and the test beside this says so). The write must be the next
// one xterm.js parses: the state read here is the state it starts from.
import type { Terminal } from "@xterm/xterm";

// Line feeds kept beyond the buffer's rows: a resize between this cut and
// the parse can add rows, never this many.
const kSpareLines = 1024;

// What may be dropped: no C0 control but tab, CR and LF, no DEL or C1
// control, no surrogate.
const kNotPlain = /[^\t\n\r\x20-\x7e\u00a0-\ud7ff\ue000-\uffff]/;

interface Internals {
  _inputHandler?: {
    _parser?: { currentState?: number; _parseStack?: { state?: number } };
    _stringDecoder?: { _interim?: number };
  };
  buffer?: { scrollTop?: number; scrollBottom?: number };
}

// True when xterm.js is at rest between sequences with the whole screen as
// its scroll region; false too when its internals are not where this looks.
function atRest(xterm: Terminal): boolean {
  const core = (xterm as unknown as { _core?: Internals })._core;
  const parser = core?._inputHandler?._parser;
  const decoder = core?._inputHandler?._stringDecoder;
  const buffer = core?.buffer;
  return (
    parser?.currentState === 0 &&
    parser._parseStack?.state === 0 &&
    decoder?._interim === 0 &&
    buffer?.scrollTop === 0 &&
    buffer.scrollBottom === xterm.rows - 1
  );
}

// The text to hand xterm.js for `data`: `data` itself, or a carriage return
// and the part of it whose lines can still be in the buffer once it is
// parsed.
export function dropScrolledOff(xterm: Terminal, data: string): string {
  const active = xterm.buffer.active;
  const rows = active.type === "normal" ? xterm.rows + (xterm.options.scrollback ?? 0) : xterm.rows;
  // The line feed after which `keep` line feeds remain.
  const keep = rows + xterm.rows + kSpareLines;
  let cut = data.length;
  for (let n = 0; n <= keep; n++) {
    cut = data.lastIndexOf("\n", cut - 1);
    if (cut <= 0) return data;
  }
  while (data.charCodeAt(cut - 1) !== 0x0d) {
    cut = data.lastIndexOf("\n", cut - 1);
    if (cut <= 0) return data;
  }
  if (active.viewportY !== active.baseY || !atRest(xterm)) return data;
  if (kNotPlain.test(data.slice(0, cut))) return data;
  return "\r" + data.slice(cut + 1);
}
