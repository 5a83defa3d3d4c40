// The helper's skeleton: one io_context run by the calling thread as the
// main loop (every handler, the dispatcher, the state poll and the end of
// input run there), the input reader's thread, and the one Output. It
// returns when the input has ended and every accepted request has been
// answered.
#pragma once

#include "tessdrive/src/app/rpc_server.h"

namespace morvalix::tessdrive::app {

// Serves requests read from in_fd with `methods`, writing to out_fd and
// diagnostics to err_fd. Returns the exit status: 0 after the end of input.
// A failed write of out_fd ends the process instead (Output).
int serve(MethodTable methods, int in_fd, int out_fd, int err_fd);

// The program: the device store over the instance's virtual devices, its
// methods, a state poll before the first request and every 0.5 s after.
// Without the tools a boot needs or a data folder: the one "helperError"
// line "xcode_missing", the same code last on err_fd, status 1.
int run(int in_fd, int out_fd, int err_fd);

}  // namespace morvalix::tessdrive::app
