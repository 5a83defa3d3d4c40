// The peer of one accepted socket, shared by the socket's coroutines (which
// feed it frames and take its outbound queue) and the guests' connections
// (which call through it). Internal to the package.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/nativehost/nativehost.h"
#include "server/internal/browser/nativehost/nativehost.h"

namespace morvalix::browser::nativehost {

// The frames' records, shared with the desktop.
namespace wire = ::morvalix::nativehost;

// A frame ready to write; `request` names a request's id, whose frame is
// dropped unsent once its call has ended. `more`, set by next(): another
// frame was queued behind it.
struct Frame {
  std::string text;
  std::string request;
  bool more = false;
};

// After the last handler ran the socket loop goes on looking for ready ones
// this long before it sleeps. A desktop answers a call within about this,
// and a caller's next frame follows its answer as soon: a sleep and a
// wake-up of the loop per frame each way was most of what a call cost the
// loop, where a busy socket (an echo's) never sleeps. Idle, the loop sleeps
// as before. The waker waits as long for the next reply of a burst.
inline constexpr auto kSpin = 50us;

// What the waker wakes: a caller waiting for its reply.
class Wakeable {
 public:
  virtual ~Wakeable() = default;
  virtual void wake() = 0;
};

// Wakes waiting callers on a thread of its own while replies come in bursts,
// for the socket loop that read them: with 64 calls in flight the futex
// wake-up of each caller took about half the loop's time, more than writing
// and reading the frames. A lone reply is woken by the loop itself, with no
// hand-off on its road. The thread stays up for kSpin after its last
// wake-up, so a burst's replies are handed over without one each; `mu_`
// guards the queue and the flags.
class Waker {
 public:
  // Throws std::system_error when no thread can be started.
  Waker();
  ~Waker() { stop(); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Takes over waking `w` while the thread is up, or when `burst` says
  // more replies follow (the thread is then woken instead of the caller);
  // false when the caller of take() must wake it itself.
  bool take(std::shared_ptr<Wakeable> w, bool burst);
  // Wakes what is queued, then joins the thread. Idempotent.
  void stop();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Wakeable>> queue_;
  // The thread looks at this while it spins, without the lock.
  std::atomic<bool> queued_{false};
  bool awake_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

class peerConn : public std::enable_shared_from_this<peerConn> {
 public:
  // The socket's hooks, called from any thread and never waiting: `shut`
  // closes the socket at once, `write` starts a writer, which takes frames
  // with next() until there are none. `waker`, when given, wakes the callers
  // of a burst of replies.
  peerConn(std::function<void()> shut, std::function<void()> write, std::shared_ptr<Waker> waker = nullptr);

  // Sends the request (a fresh id is set) and waits for its answer, at
  // most kCallTimeout and never past ctx; `also` (the guest's end) ends it
  // as the context's cancellation would, "cancel" included. The answer's
  // raw result, or its error code as the error.
  Result<std::string> call(const Context& ctx, wire::Request req, std::stop_token also = {});

  // The reader's side: false when the frame breaks the protocol (the reader
  // then ends and the peer fails).
  bool receive(std::string_view text);

  // After ready went out: frames may be written from now on; true when some
  // are queued already (the caller then is their writer).
  bool writable();
  // The writer's side: the next frame to write; nothing when the queue is
  // empty or the peer is done, and the writer then ends (the next offer
  // starts another).
  std::optional<Frame> next();

  void add_guest(const std::shared_ptr<Connection>& c);
  void remove_guest(const Connection& c);
  bool holds(const std::string& project) const;

  // Once: the socket is closed, every pending call ends with
  // ErrHostDisconnected and every guest with "Inspector.targetCrashed".
  void fail();
  bool done() const { return done_.load(std::memory_order_acquire); }

 private:
  struct Slot;
  enum class Offered { accepted, done, full };
  Offered offer(Frame f);
  void deliver(wire::Response r);
  bool event(const wire::Event& ev);

  std::function<void()> shut_;
  std::function<void()> write_;
  const std::shared_ptr<Waker> waker_;
  std::atomic<bool> done_{false};
  std::once_flag failed_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> pending_;
  std::map<std::string, std::shared_ptr<Connection>> guests_;
  std::deque<Frame> out_;
  bool writable_ = false;
  // A writer runs, or has been started.
  bool writing_ = false;
};

// The desktop's error code as an error: the link's own codes as their
// sentinels, any other as a plain error whose message is the code.
Error CodeError(const std::string& code);

}  // namespace morvalix::browser::nativehost
