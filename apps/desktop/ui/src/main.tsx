import "./start";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { App } from "./app/App";
import { beforeFirstRender, mark } from "./app/boot";

mark("evaluated");
void beforeFirstRender().then(() => {
  mark("render");
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
});
