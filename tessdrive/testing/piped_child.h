// A program started with its standard input and output on pipes and its
// standard error in a file, driven the way the server drives the helper:
// bytes written to its input, lines read from its output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvalix::tessdrive::testing {

class PipedChild {
 public:
  explicit PipedChild(const std::string& path, const std::vector<std::string>& args = {});
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  int input_fd() const { return in_; }

  // All the bytes to the program's input; false once it stopped reading.
  bool write(std::string_view bytes);
  void close_input();
  // Closes the read end of the program's output: its next write fails.
  void close_output();

  // The next line of output without its line feed; nothing at the end of
  // the output or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // Every line until the output ends (or `limit` passes); an unterminated
  // rest is returned as a last line.
  std::vector<std::string> read_lines(std::chrono::milliseconds limit);

  // The exit status (128 + signal for a signal), or nothing while it runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool out_ended_ = false;
  std::string buffer_;
  std::string err_file_;
  std::optional<int> status_;
};

}  // namespace morvalix::tessdrive::testing
