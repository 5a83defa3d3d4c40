import { lazy, Suspense } from "react";
import { useTrayTerminal } from "./tray";

const TrayTerminal = lazy(() => import("./TrayTerminal"));

// Where the tray terminal draws, over every screen.
export function TrayDock() {
  const id = useTrayTerminal();
  if (!id) return null;
  return (
    <Suspense fallback={null}>
      <TrayTerminal key={id} id={id} />
    </Suspense>
  );
}
