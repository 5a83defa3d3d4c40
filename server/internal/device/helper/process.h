// One started helper child and its wire: the request counter, the pending
// calls and the hello answer belong to it and die with it. Internal to the
// client. `mu_` guards pending, next, dead (also read without it) and the
// ends of the reader and the waiter; `out_mu_` the line queue; each reply
// slot its own reply, so that a caller waiting for its answer contends with
// nobody. Order: mu_ before a slot's mutex; out_mu_ alone. `reap_mu_` orders
// the waiter's reaping against close()'s kill.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/fs/fs.h"
#include "server/internal/device/helper/helper.h"

namespace morvalix::device::helper {

class Process {
 public:
  using Publish = std::function<void(Notification)>;
  using Logger = std::function<void(std::string_view)>;

  // Spawns the child and its four threads; "device_failed" when the
  // descriptors or the start fail.
  static Result<std::shared_ptr<Process>> Start(const Command& cmd, Logger logger, Publish publish,
                                                Clock::time_point started);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // close().
  ~Process();

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }
  bool dead() const;

  Result<void> call(const Context& ctx, std::string_view method, const json::Value& params, const ResultSink& result);

  // Idempotent: marks it dead and fails every pending call.
  void fail();
  // The input closed, the process failed, kCloseGrace for the child to end,
  // then SIGKILL; returns once it is reaped and every thread is joined.
  // Idempotent and safe from several threads; never from its own threads.
  void close();

  // Written by the handshake before mark_ready(); read only after ready().
  helper::Hello hello;
  void mark_ready() { ready_.store(true, std::memory_order_release); }
  bool ready() const { return ready_.load(std::memory_order_acquire); }

 private:
  struct Response {
    std::optional<json::Ordered> result;
    std::optional<Error> err;
  };
  // A reply queue of one slot.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Response> reply;
    // Hands the reply over unless one is there already.
    void give(Response r);
  };

  Process(pid_t pid, fs::Fd sock, fs::Fd err, Logger logger, Publish publish, Clock::time_point started);

  void write_loop();
  void read_loop();
  void stderr_loop();
  void wait_loop();
  // False rejects the line: the process is then failed.
  bool receive(std::string_view line);

  const pid_t pid_;
  fs::Fd sock_;
  fs::Fd err_;
  Logger logger_;
  Publish publish_;
  const Clock::time_point started_;

  std::mutex mu_;
  std::condition_variable end_cv_;  // the reader ended, or the child was reaped
  std::unordered_map<std::string, std::shared_ptr<Slot>> pending_;
  std::uint64_t next_ = 0;
  std::atomic<bool> dead_{false};
  bool reader_ended_ = false;
  bool waited_ = false;

  std::mutex out_mu_;
  std::condition_variable out_cv_;   // lines queued, or the process died
  std::condition_variable room_cv_;  // room on the line queue, or the process died
  std::deque<std::string> out_;

  std::atomic<bool> ready_{false};

  std::mutex reap_mu_;
  bool reaped_ = false;

  std::mutex close_mu_;
  bool closed_ = false;

  std::thread writer_;
  std::thread reader_;
  std::thread stderr_reader_;
  std::thread waiter_;
};

}  // namespace morvalix::device::helper
