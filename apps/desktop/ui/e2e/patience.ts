// The page tests' waits are safety nets sized for a machine of eight cores or
// more, where each of a case's programs (the server, the runner, the browser)
// has a core of its own. On fewer the same work takes longer with nothing
// wrong, so every wait grows by as much; a hang still fails, only later.
import { availableParallelism } from "node:os";

export const patience = Math.min(4, Math.max(1, 8 / availableParallelism()));

export const patient = (ms: number) => Math.round(ms * patience);
