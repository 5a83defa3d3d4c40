// Running a short-lived program with a time limit: the child gets its own
// session and process group, no controlling terminal, standard input from /dev/null and captured
// output; the whole group is killed when the limit passes or the caller
// stops. Synchronous: call it from the blocking pool, never an I/O thread.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/chromium/spawn.h"
#include "common/error/error.h"

namespace morvalix::projects {

// A bounded call that ends early fails with ErrDeadlineExceeded or ErrCanceled
// (common/context), the same values every other bounded operation uses.

// A program whose standard output passed the request's max_out, with PastMax::fail.
inline constexpr Sentinel ErrOutputLimit{"output limit exceeded"};

// How long the output pipes may stay open after the program has exited (a
// grandchild can hold them) before the output is given up.
inline constexpr auto kOutputDrain = std::chrono::seconds(1);

// What a program's standard output past ExecRequest::max_out does.
enum class PastMax { drop, fail };

struct ExecRequest {
  std::string program;             // looked up on the server's PATH when it holds no "/"
  std::vector<std::string> args;   // without the program name
  std::vector<std::string> env;    // the complete environment, "NAME=value"
  std::string dir;                 // the child's working folder; empty keeps the server's
  // At most this many bytes of standard output are kept (0: all). Past it,
  // by default, the rest is read and dropped (ExecResult::out_cut), so a
  // chatty program can neither fill the server's memory nor stall on a full
  // pipe; with PastMax::fail the whole group is killed and the call fails
  // with ErrOutputLimit, standard error then kept within the same bound.
  std::size_t max_out = 0;
  PastMax past_max = PastMax::drop;
};

struct ExecResult {
  std::string out;
  std::string err;
  // Empty on a zero exit. Otherwise the cause: "exit status N" (code N),
  // "signal: killed", a start failure, ErrDeadlineExceeded, ErrCanceled or
  // ErrOutputLimit.
  // On a deadline, cancel or ErrOutputLimit `out` and `err` are empty.
  Result<void> status;
  bool out_cut = false;  // standard output went past max_out
};

ExecResult run_program(std::stop_token stop, std::chrono::nanoseconds limit, const ExecRequest& req);

// SessionSpawn and ExecList live with the Chromium start, which the desktop
// shares; the programs run here start the same way.
using chromium::ExecList;
using chromium::SessionSpawn;

// The server's own environment, "NAME=value" each.
std::vector<std::string> current_environment();

}  // namespace morvalix::projects
