// The helper's one writer of standard output. Every response and
// notification passes through write(), from the main loop or, for its one
// error response, the input reader's thread. The mutex is held for the
// write of one encoded message and nothing else, so messages never mix
// inside a line. A message that cannot be encoded or written ends the
// process: "output_failed" on standard error, exit status 1. SIGPIPE is
// ignored by the program, so a reader that has gone shows here as a failed
// write.
#pragma once

#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvalix::tessdrive::app {

class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(const nlohmann::json& message);
  // A message encode() has made already, line feed included.
  void write_encoded(std::string_view line);

 private:
  [[noreturn]] static void fail();

  int fd_;
  std::mutex lock_;
};

}  // namespace morvalix::tessdrive::app
