import { afterFrame } from "./app/boot";
import { started } from "./start";
import "./index.css";

// The rest of the interface comes once the window has started, a frame
// later; over a frame the desktop drew, this script itself was asked for
// only once that frame was on screen (app/frame), and the rest beside it.
void started
  .then(afterFrame)
  .then(() => import("./app/mount"))
  .then((m) => m.mount());
