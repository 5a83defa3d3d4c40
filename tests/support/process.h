// Starting a real program for a test: its own environment, standard error
// kept in a file, signals and a bounded wait for its exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvalix::testing {

class Process {
 public:
  // Starts `path` with exactly `env` as its environment (plus PATH).
  Process(const std::string& path, const std::map<std::string, std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The exit status, or nothing if it is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // What the program wrote to standard error so far.
  std::string stderr_text() const;
  // Waits until standard error holds `needle`.
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::string err_file_;
  std::optional<int> status_;
};

// Whether the process has ended: no such process, or a zombie nobody has
// reaped yet. A killed orphan is adopted by an init that may take its time
// to reap it on a loaded machine, and kill(pid, 0) still finds it meanwhile.
bool process_ended(pid_t pid);
// Whether every process of the group has ended in that sense.
bool group_ended(pid_t pgid);

// A loopback TCP port nothing listened on a moment ago, for a program that
// must be told its address before it starts (and keep it across restarts):
// a fixed port would be shared by every test run on the machine at once.
int free_loopback_port();

// A fresh temporary folder, removed at the end.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

// The command line of every process this user can see, arguments joined by
// spaces. A process that ends between the listing and the read is left out
// (its file then reads ESRCH, which libstdc++'s stream buffers throw on).
std::vector<std::string> command_lines();
// The same, each with its process id.
std::vector<std::pair<pid_t, std::string>> processes();

}  // namespace morvalix::testing
