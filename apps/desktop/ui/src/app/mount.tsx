// The interface itself: React, the shell and the first screen, taken over
// by the entry once the window's start allows.
import { StrictMode, startTransition } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { beforeFirstRender, mark } from "./boot";

export function mount() {
  mark("evaluated");
  void beforeFirstRender().then(() => {
    mark("render");
    const container = document.getElementById("root")!;
    const root = createRoot(container);
    const app = (
      <StrictMode>
        <App />
      </StrictMode>
    );
    // Over a frame the desktop drew already, the render that replaces it
    // with the same markup yields to the engine as it goes, and its commit
    // swaps the two in one task.
    if (container.hasChildNodes()) startTransition(() => root.render(app));
    else root.render(app);
  });
}
