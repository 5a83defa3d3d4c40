// A SQL statement in CodeMirror, in the dialect of the connection; Ctrl+Enter
// runs it.
import { PostgreSQL, SQLite, sql, type SQLNamespace } from "@codemirror/lang-sql";
import { syntaxHighlighting, defaultHighlightStyle } from "@codemirror/language";
import { EditorState } from "@codemirror/state";
import { EditorView, keymap, lineNumbers, placeholder } from "@codemirror/view";
import { history, defaultKeymap, historyKeymap } from "@codemirror/commands";
import { useEffect, useRef } from "react";

export function SqlEditor({ value, onChange, onRun, kind, schema }: {
  value: string;
  onChange: (v: string) => void;
  onRun: () => void;
  kind: string;
  schema?: SQLNamespace;
}) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const latest = useRef({ onChange, onRun });
  latest.current = { onChange, onRun };

  useEffect(() => {
    const v = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: value,
        extensions: [
          lineNumbers(),
          history(),
          keymap.of([
            { key: "Mod-Enter", run: () => (latest.current.onRun(), true) },
            ...defaultKeymap,
            ...historyKeymap,
          ]),
          sql({ dialect: kind === "sqlite" ? SQLite : PostgreSQL, schema, upperCaseKeywords: true }),
          syntaxHighlighting(defaultHighlightStyle),
          placeholder("SELECT * FROM …"),
          EditorView.contentAttributes.of({ "aria-label": "SQL statement" }),
          EditorView.theme({
            "&": { fontSize: "12.5px", minHeight: "7rem" },
            ".cm-content": { fontFamily: "JetBrains Mono, monospace" },
            ".cm-gutters": { background: "transparent", border: "none" },
          }),
          EditorView.updateListener.of((u) => {
            if (u.docChanged) latest.current.onChange(u.state.doc.toString());
          }),
        ],
      }),
    });
    view.current = v;
    return () => v.destroy();
    // The editor is made once per connection kind; its text then lives in it.
  }, [kind, schema]);

  return <div ref={host} data-testid="sql-editor" className="overflow-hidden rounded-md border border-line bg-panel" />;
}
