// The real morvalix-runner with the stand-in `claude` (tests/support/standin)
// first on its PATH, and what a test needs around it: the folder the stand-in
// records its runs in and reads its answers from, and bounded waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace morvalix::testing {

// Polls `done` every 50 ms until it holds or `limit` passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Writes a file whole under its final name, so the stand-in never reads half of it.
void write_file(const std::string& path, const std::string& text);
// One assistant message of the claude stream carrying `text`, with its line feed.
std::string assistant(const std::string& text);
// The text of the user message in one input line the stand-in recorded
// ("message"."content" as a string or as text blocks); empty when the line
// holds none.
std::string message_text(const std::string& input_line);

class StandinRunner {
 public:
  // Starts the runner for the server, with its config under `home` and the
  // stand-in's folder `dir`; waits until the server lists "claude".
  StandinRunner(const StartedServer& server, const std::string& home, std::string dir, const std::string& runner_bin,
                const std::string& standin_path);
  ~StandinRunner();

  // Every run reports this provider session id instead of its own.
  void session(const std::string& id) const;
  // Whether the n-th role (or chat) run has started, and the text of its
  // user message; the message waits up to 30 s for the run to start.
  bool started(int n) const;
  std::string input_text(int n) const;
  // The n-th run answers `text` and ends.
  void answer(int n, const std::string& text) const;
  void stop();
  Process& process() { return *proc_; }
  // What the runner wrote on standard error so far (for failure messages).
  std::string stderr_text() const { return proc_ ? proc_->stderr_text() : ""; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<Process> proc_;
};

}  // namespace morvalix::testing
