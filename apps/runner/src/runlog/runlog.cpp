/*
 * Puts a prefix before each text and passes it to emit, which gives it to the sink if one is set
 * and otherwise writes it to standard error. One mutex guards the sink, both while it is replaced
 * and while it runs.
 */
#include "apps/runner/src/runlog/runlog.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace morvalix::runner::runlog {

namespace {
std::mutex sink_mu;
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

void emit(std::string text) {
  {
    // Held during the sink's call, so a sink that logs or calls set_sink would block on its own
    // lock.
    std::lock_guard lock(sink_mu);
    if (sink()) {
      sink()(text);
      return;
    }
  }
  text += '\n';
  const char* p = text.data();
  std::size_t left = text.size();
  // A short write goes on with the remaining bytes, while a failure other than an interruption
  // drops them silently.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}
}  // namespace

void line(std::string_view text) {
  std::string out = "runner: ";
  out += text;
  emit(std::move(out));
}

void child_stderr(std::string_view provider, std::string_view text) {
  std::string out = "runner[";
  out += provider;
  out += " stderr]: ";
  out += text;
  emit(std::move(out));
}

void tagged(std::string_view tag, std::string_view text) {
  std::string out = "runner[";
  out += tag;
  out += "]: ";
  out += text;
  emit(std::move(out));
}

void set_sink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(sink_mu);
  sink() = std::move(s);
}

}  // namespace morvalix::runner::runlog
