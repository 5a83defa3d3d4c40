// helper: finds, starts, supervises and talks to the simulator helper
// program `tessdrive`, at most one child process at a time, started by the
// first call that needs it and replaced after a back-off when it dies. The
// wire is line-delimited JSON-RPC 2.0 over one socket that is the child's
// standard input and output; its standard error goes to the log.
// Locks: Client's `mu` guards the current process, `closed`, the back-off
// and the subscribers, and is never held while a process closes; the gate
// (one slot) serialises replacing and starting the process (a call that
// finds a handshaken live one under `mu` passes it by). Each process's own
// mutexes guard its pending calls, counter, line queue and death. Threads: each process owns a writer, a reader, a standard error
// reader and a waiter, all joined when the process is closed; callers use
// any thread and block until their answer or their context's end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::device::helper {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The override of the helper's place: an absolute path, alone when set.
inline constexpr const char* kOverrideVar = "MORVALIX_TESSDRIVE";
inline constexpr int kProtocol = 1;
// The handshake's bound on top of the caller's context.
inline constexpr Clock::duration kHelloLimit = 10s;
inline constexpr std::size_t kMaxPending = 128;
inline constexpr std::size_t kLineQueue = 128;
// Lines either way stay below this, line feed not counted.
inline constexpr std::size_t kMaxLine = std::size_t{1} << 20;
inline constexpr std::size_t kReadStart = 4096;
inline constexpr std::size_t kSubscriberQueue = 128;
// How long a closed helper may take to end after its input closed.
inline constexpr auto kCloseGrace = 500ms;
inline constexpr Clock::duration kBackoff = 100ms;
inline constexpr Clock::duration kBackoffMax = 2s;
inline constexpr int kMaxFailures = 5;
// A helper that ran longer than this before it died starts the back-off afresh.
inline constexpr Clock::duration kHealthyRun = 10s;

// The helper program: MORVALIX_TESSDRIVE when set, else beside the server's
// own executable (/proc/self/exe), else in the bundle's helper folder.
Result<std::string> Find();
// The first qualifying candidate, cleaned: the override alone when it is not
// empty (absolute only), else "tessdrive" beside `executable`, then
// "../Helpers/tessdrive" from its folder. A candidate is a regular file with
// an execute bit; none is "helper_missing".
Result<std::string> Resolve(std::string_view override_path, std::string_view executable);

// The handshake's answer; other members are ignored.
struct Hello {
  std::int64_t Protocol = 0;
  std::int64_t PID = 0;
  std::vector<std::string> Capabilities;
};

struct Notification {
  std::string Method;
  json::Ordered Params;  // null when the line had none
};

// One subscriber's notifications, in arrival order, at most kSubscriberQueue
// unread: one that falls further behind is closed by the client.
class NotificationQueue {
 public:
  explicit NotificationQueue(std::size_t capacity = kSubscriberQueue) : capacity_(capacity) {}

  // The next notification, waiting for one; nothing once the queue is closed
  // and drained, or when the context ends.
  std::optional<Notification> Next(const Context& ctx);
  // Closed and drained.
  bool Closed() const;

  // The client's side: false (and nothing queued) when it is full or closed.
  bool offer(const Notification& n);
  void close();

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Notification> items_;
  bool closed_ = false;
};

struct Subscription {
  std::shared_ptr<NotificationQueue> queue;
  // Removes and closes the queue; later calls do nothing.
  std::function<void()> unsubscribe;
};

// How the child is run.
struct Command {
  std::string path;
  std::vector<std::string> args;  // without the program name
  std::vector<std::string> env;   // the complete environment, "NAME=value"
};

// What a Call does with the answer's "result" (absent: nullptr); a failure
// makes the call "device_failed".
using ResultSink = std::function<Result<void>(const json::Ordered* result)>;

struct Options {
  // The helper's absolute path; Find by default.
  std::function<Result<std::string>()> Resolve;
  // The command for a path: the path itself, no arguments, the server's
  // environment, by default.
  std::function<helper::Command(const std::string& path)> Command;
  // Where each chunk of the child's standard error goes: an info record
  // "tessdrive" with the chunk as "stderr", by default.
  std::function<void(std::string_view chunk)> Logger;
  Clock::duration Backoff = kBackoff;
  Clock::duration HelloLimit = kHelloLimit;
  // The back-off's clock and its wait (returns the context's error when it
  // ends first); the steady clock and a real sleep by default.
  std::function<Clock::time_point()> Now;
  std::function<Result<void>(const Context& ctx, Clock::time_point until)> SleepUntil;
};

class Process;

class Client {
 public:
  explicit Client(Options opts = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Close().
  ~Client();

  // One request on a live helper, started if needed. `params` null sends
  // {}; `result` gets the answer's result. An error answer fails with its
  // message as the device code; the client adds no time limit of its own.
  Result<void> Call(const Context& ctx, std::string_view method, const json::Value& params = {},
                    const ResultSink& result = {});
  // The handshake answer of the live helper, started if needed.
  Result<helper::Hello> Hello(const Context& ctx);
  Subscription Subscribe();
  // For good: the helper is stopped, subscribers closed, later calls fail
  // with "device_failed".
  void Close();

  struct State;

 private:
  Result<std::shared_ptr<Process>> ensure(const Context& ctx);
  Result<std::shared_ptr<Process>> start(const Context& ctx);
  void schedule_retry(Clock::time_point since);

  std::shared_ptr<State> s_;
};

}  // namespace morvalix::device::helper
