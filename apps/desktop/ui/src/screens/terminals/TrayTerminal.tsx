// The tray terminal's view, loaded when a terminal is first sent there.
import { Maximize2, Minimize2, X } from "lucide-react";
import { useState } from "react";
import { sentenceFor } from "../../api/errors";
import { TerminalPane } from "./Pane";
import { term } from "./termapi";
import { showInTray, trayViewer } from "./tray";

export default function TrayTerminal({ id }: { id: string }) {
  const [fitted, setFitted] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const act = (f: () => Promise<unknown>, next: boolean) =>
    f().then(
      () => setFitted(next),
      (e: { code?: string }) => setError(sentenceFor(e?.code ?? "bridge_failed")),
    );
  return (
    <aside
      aria-label="Tray terminal"
      className="fixed bottom-10 right-4 z-40 flex h-64 w-[28rem] flex-col gap-1 rounded-lg border border-line bg-panel p-2 shadow-lg"
    >
      <div className="flex items-center gap-1 text-[12px] text-muted">
        <span className="truncate font-mono">{id}</span>
        <span className="ml-auto" />
        <button
          type="button"
          className="rounded p-1 hover:bg-raised hover:text-fg"
          aria-label={fitted ? "Give the size back" : "Fit the terminal to this view"}
          onClick={() => void (fitted ? act(() => term.release(id, trayViewer), false) : act(() => term.fit(id, trayViewer), true))}
        >
          {fitted ? <Minimize2 aria-hidden className="h-3.5 w-3.5" /> : <Maximize2 aria-hidden className="h-3.5 w-3.5" />}
        </button>
        <button type="button" className="rounded p-1 hover:bg-raised hover:text-fg" aria-label="Close the tray terminal" onClick={() => showInTray(null)}>
          <X aria-hidden className="h-3.5 w-3.5" />
        </button>
      </div>
      {error ? <p role="alert" className="text-[12px] text-danger">{error}</p> : null}
      <TerminalPane id={id} viewer={trayViewer} fontSize={11} onError={(c) => setError(sentenceFor(c))} />
    </aside>
  );
}
