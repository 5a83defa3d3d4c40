// tessdrive: the simulator helper. The server starts it without arguments
// and speaks line-delimited JSON-RPC with it over standard input and output;
// standard error carries diagnostics only.
#include <unistd.h>

#include <csignal>

#include "tessdrive/src/app/program.h"

int main() {
  // A reader of standard output that has gone must show as a failed write
  // ("output_failed", status 1), not end the helper silently by signal.
  std::signal(SIGPIPE, SIG_IGN);
  return morvalix::tessdrive::app::run(STDIN_FILENO, STDOUT_FILENO,
                                       STDERR_FILENO);
}
