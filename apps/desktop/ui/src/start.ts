// Imported first by the entry, so that it runs before React and the shell are
// evaluated: the first screen's request is on its way meanwhile.
import { startWindow } from "./app/boot";

startWindow();
