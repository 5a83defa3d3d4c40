import { started } from "./start";
import "./index.css";

// The rest of the interface comes once the window has started; over a frame
// the desktop drew, this script itself was asked for only once that frame
// was on screen (app/frame).
void started.then(() => import("./app/mount")).then((m) => m.mount());
