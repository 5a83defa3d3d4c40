// The merge view of one file's change: side by side or unified, read-only,
// with the modified side's selection reported as line numbers. Loaded on
// demand: CodeMirror stays out of the window's first script.
import { EditorState } from "@codemirror/state";
import { EditorView, lineNumbers } from "@codemirror/view";
import { MergeView, unifiedMergeView } from "@codemirror/merge";
import { useEffect, useRef } from "react";

export interface DiffViewProps {
  original: string;
  modified: string;
  mode: "split" | "unified";
  // The first line number of each side's document in the file.
  lineNumberOf: (line: number) => number;
  onSelect?: (fromLine: number, toLine: number) => void;
}

export default function DiffView({ original, modified, mode, lineNumberOf, onSelect }: DiffViewProps) {
  const host = useRef<HTMLDivElement>(null);
  const select = useRef(onSelect);
  select.current = onSelect;
  const numberOf = useRef(lineNumberOf);
  numberOf.current = lineNumberOf;

  useEffect(() => {
    const parent = host.current;
    if (!parent) return;
    const report = EditorView.updateListener.of((u) => {
      if (!u.selectionSet) return;
      const r = u.state.selection.main;
      select.current?.(u.state.doc.lineAt(r.from).number, u.state.doc.lineAt(r.to).number);
    });
    const common = [
      EditorState.readOnly.of(true),
      EditorView.editable.of(false),
      EditorView.theme({ "&": { fontSize: "12.5px" }, ".cm-content": { fontFamily: "JetBrains Mono, monospace" } }),
    ];
    const numbered = lineNumbers({ formatNumber: (n) => String(numberOf.current(n)) });
    if (mode === "split") {
      const view = new MergeView({
        a: { doc: original, extensions: [...common, lineNumbers()] },
        b: { doc: modified, extensions: [...common, numbered, report] },
        parent,
        highlightChanges: true,
        gutter: true,
      });
      return () => view.destroy();
    }
    const view = new EditorView({
      parent,
      state: EditorState.create({
        doc: modified,
        extensions: [...common, numbered, report, unifiedMergeView({ original, mergeControls: false })],
      }),
    });
    return () => view.destroy();
  }, [original, modified, mode]);

  return <div ref={host} data-testid="diff-view" className="overflow-auto rounded-md border border-line bg-panel text-fg" />;
}
