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

// True when s[0, end) holds only what may be dropped: no C0 control but
// tab, CR and LF, no DEL or C1 control, no surrogate. It reads the pieces
// in place: a regular expression would need each dropped part cut out
// first.
function plain(s: string, end: number): boolean {
  for (let i = 0; i < end; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0x20 ? c < 0x7f || (c >= 0xa0 && (c < 0xd800 || c > 0xdfff)) : c === 0x0a || c === 0x0d || c === 0x09) {
      continue;
    }
    return false;
  }
  return true;
}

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

// The text to hand xterm.js for the pieces of one write: the pieces joined,
// or a carriage return and the part of them whose lines can still be in the
// buffer once it is parsed. Only that part is joined: in a flood the
// dropped pieces are never copied. known[i]: pieces[i] was found plain
// already (the desktop checks a terminal's output as it reads it), so it is
// not read again here.
export function dropScrolledOff(xterm: Terminal, pieces: readonly string[], known: readonly boolean[] = []): string {
  const whole = () => (pieces.length === 1 ? pieces[0]! : pieces.join(""));
  if (pieces.length === 0) return "";
  const active = xterm.buffer.active;
  const rows = active.type === "normal" ? xterm.rows + (xterm.options.scrollback ?? 0) : xterm.rows;
  // The line feed after which `keep` line feeds remain: pieces[p][cut].
  const keep = rows + xterm.rows + kSpareLines;
  let p = pieces.length - 1;
  let cut = pieces[p]!.length;
  // Moves to the line feed before the current place; false at the start.
  const back = (): boolean => {
    for (;;) {
      if (cut > 0) {
        cut = pieces[p]!.lastIndexOf("\n", cut - 1);
        if (cut >= 0) return true;
      }
      if (p === 0) return false;
      p -= 1;
      cut = pieces[p]!.length;
    }
  };
  // The code of the character before the current place; -1 at the start.
  const previous = (): number => {
    for (let q = p, i = cut; ; ) {
      if (i > 0) return pieces[q]!.charCodeAt(i - 1);
      if (q === 0) return -1;
      q -= 1;
      i = pieces[q]!.length;
    }
  };
  for (let n = 0; n <= keep; n++) {
    if (!back()) return whole();
  }
  while (previous() !== 0x0d) {
    if (!back()) return whole();
  }
  if (active.viewportY !== active.baseY || !atRest(xterm)) return whole();
  for (let q = 0; q < p; q++) {
    if (!known[q] && !plain(pieces[q]!, pieces[q]!.length)) return whole();
  }
  if (!known[p] && !plain(pieces[p]!, cut)) return whole();
  return "\r" + pieces[p]!.slice(cut + 1) + pieces.slice(p + 1).join("");
}
