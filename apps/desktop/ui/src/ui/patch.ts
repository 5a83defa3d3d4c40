// One file's unified patch turned into the two sides a merge view shows:
// the hunks' old lines and new lines, with the file's own line number of
// each new-side line, so a comment names the lines the file really has.
export interface Sides {
  original: string;
  modified: string;
  // newLines[i] is the file's line number of the modified side's line i+1.
  newLines: number[];
}

const hunkHeader = /^@@ -\d+(?:,\d+)? \+(\d+)(?:,\d+)? @@/;

export function patchSides(patch: string): Sides {
  const oldSide: string[] = [];
  const newSide: string[] = [];
  const newLines: number[] = [];
  let inHunk = false;
  let next = 0;
  for (const line of patch.split("\n")) {
    const h = hunkHeader.exec(line);
    if (h) {
      inHunk = true;
      next = Number(h[1]);
      continue;
    }
    if (!inHunk) continue;
    if (line.startsWith("\\")) continue; // "\ No newline at end of file"
    const mark = line[0];
    const text = line.slice(1);
    if (mark === "-") {
      oldSide.push(text);
    } else if (mark === "+") {
      newSide.push(text);
      newLines.push(next++);
    } else if (mark === " ") {
      oldSide.push(text);
      newSide.push(text);
      newLines.push(next++);
    } else if (line !== "") {
      inHunk = false;
    }
  }
  // Each side ends its last line, so a line added at the end reads as an
  // added line rather than a change of the line before it.
  const text = (lines: string[]) => (lines.length ? lines.join("\n") + "\n" : "");
  return { original: text(oldSide), modified: text(newSide), newLines };
}

// The file's line numbers of a selection given by the modified side's
// lines (1-based, inclusive).
export function fileLines(s: Sides, fromLine: number, toLine: number): { from: number; to: number; code: string } {
  const hi = Math.max(1, Math.min(s.newLines.length, Math.max(fromLine, toLine)));
  const lo = Math.min(hi, Math.max(1, Math.min(fromLine, toLine)));
  const rows = s.modified.split("\n");
  return { from: s.newLines[lo - 1] ?? lo, to: s.newLines[hi - 1] ?? hi, code: rows.slice(lo - 1, hi).join("\n") };
}
