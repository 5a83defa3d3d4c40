// The helper's one writer of standard output. Every response and
// notification passes through it, from the main loop or, for its one error
// response, the input reader's thread. The mutex is held for the write of
// encoded messages and nothing else, so messages never mix inside a line. A
// message that cannot be encoded or written ends the process:
// "output_failed" on standard error, exit status 1. SIGPIPE is ignored by
// the program, so a reader that has gone shows here as a failed write.
//
// Messages may also be gathered and written together by flush(): the
// answers one turn of the main loop makes leave in one write(2) instead of
// one each. Gathered messages keep their place: every write and flush puts
// them out first, in the order they came, so the wire order is the order in
// which messages reached this object, whichever way they came.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvalix::tessdrive::app {

class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Writes the message now, after whatever is gathered.
  void write(const nlohmann::json& message);
  // A message encode() has made already, line feed included.
  void write_encoded(std::string_view line);

  // Keeps the message for the next write or flush. Encoding fails as
  // write() does, at once.
  void gather(const nlohmann::json& message);
  void gather_encoded(std::string_view line);
  // Writes what is gathered, if anything.
  void flush();

 private:
  [[noreturn]] static void fail();
  void put(std::string_view line, bool now);

  // What the gathering buffer may keep between turns.
  static constexpr std::size_t kKeptCapacity = 64 * 1024;

  int fd_;
  std::mutex lock_;
  std::string gathered_;  // whole lines only, under lock_
};

}  // namespace morvalix::tessdrive::app
