import { started } from "./start";
import "./index.css";
import { afterDrawnFrame } from "./app/boot";

// The rest of the interface comes once the frame the desktop drew is on
// screen (at once without one): evaluated any sooner, it held the page's
// thread while that frame was waiting to be shown.
void started
  .then(afterDrawnFrame)
  .then(() => import("./app/mount"))
  .then((m) => m.mount());
