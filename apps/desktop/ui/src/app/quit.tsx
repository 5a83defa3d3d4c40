// The quit flow: the desktop asks with "quit-requested", the page shows how
// much is still running and lets the user quit or stay.
import { lazy, Suspense, useEffect, useState } from "react";
import { errorText } from "../api/errors";
import { invoke, listen, toBridgeError } from "../bridge/bridge";
import { Button } from "../ui/button";
import { useStartupDone } from "./boot";

// The dialog's code comes with the rest of the window, after the first list.
const Dialog = lazy(() => import("../ui/dialog").then((m) => ({ default: m.Dialog })));

export function quitMessage(count: number | null, error: string | null): string {
  if (error) return `The server did not answer (${error}). Quitting stops the services anyway.`;
  if (count === null) return "Counting the work in flight…";
  if (count === 0) return "Nothing is running.";
  return `${count} ${count === 1 ? "agent is" : "agents are"} still working; quitting stops ${count === 1 ? "it" : "them"}.`;
}

export function QuitDialog() {
  const [open, setOpen] = useState(false);
  const [count, setCount] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(
    () =>
      listen("quit-requested", () => {
        setOpen(true);
        setCount(null);
        setError(null);
        invoke<number>("quit_status").then(
          (n) => setCount(n),
          (e: unknown) => setError(errorText(toBridgeError(e))),
        );
      }),
    [],
  );
  const started = useStartupDone();
  if (!started && !open) return null;

  return (
    <Suspense fallback={null}>
      <Dialog
        open={open}
        onOpenChange={setOpen}
        title="Quit Halvorek?"
        description={quitMessage(count, error)}
        footer={
          <>
            <Button onClick={() => setOpen(false)}>Cancel</Button>
            <Button
              variant="danger"
              onClick={() => {
                setOpen(false);
                void invoke("confirm_quit").catch(() => {});
              }}
            >
              Quit
            </Button>
          </>
        }
      />
    </Suspense>
  );
}
