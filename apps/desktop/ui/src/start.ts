// Imported first by the entry, so that it runs before React and the shell are
// evaluated: the first screen's request is on its way meanwhile.
import { startWindow, whenParsed } from "./app/boot";

export const started = new Promise<void>((r) =>
  whenParsed(() => {
    startWindow();
    r();
  }),
);
