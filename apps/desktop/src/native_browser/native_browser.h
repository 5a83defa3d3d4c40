// native_browser: the desktop's guest browsers for the server's agents. A
// guest is one page of the project's Chromium (engine), shown in the window
// "main" as a hidden widget of its child layer, registered under the
// server's guest id; its DevTools events go to the server through the
// session's Peer. The link that carries them is built apart (the client).
// Threads: Peer::send and the Guest operations run on any thread and never
// wait; open blocks its caller (never the main thread); work on a guest's
// widget runs on the main thread through `call`. Locks: the registry's lock
// guards only its map and is never held across another lock, the shell or
// the queue; a Peer's queue has its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/src/native_browser/engine/engine.h"
#include "apps/desktop/src/native_browser/gate/gate.h"
#include "apps/desktop/src/webview_devtools/chromium.h"
#include "common/context/context.h"
#include "common/context/wait.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/nativehost/nativehost.h"

namespace morvalix::desktop::native_browser {

using namespace std::chrono_literals;

inline constexpr Sentinel ErrNotFound{"browser_not_found"};
inline constexpr Sentinel ErrBusy{"browser_native_busy"};
inline constexpr Sentinel ErrLimit{"browser_limit"};
inline constexpr Sentinel ErrProtocol{"browser_native_protocol"};
inline constexpr Sentinel ErrNotOwner{"browser_not_owner"};
inline constexpr Sentinel ErrDisconnected{"browser_native_host_disconnected"};
inline constexpr Sentinel ErrProfile{"browser_native_profile"};
inline constexpr Sentinel ErrWindowMissing{"window_missing"};
inline constexpr Sentinel ErrCreateFailed{"browser_native_create_failed"};
inline constexpr Sentinel ErrObserver{"browser_native_observer"};
inline constexpr Sentinel ErrTimeout{"browser_native_timeout"};
inline constexpr const Sentinel& ErrNotReady = gate::ErrNotReady;

inline constexpr std::size_t kQueueSize = 64;
inline constexpr std::size_t kMaxGuests = 64;
inline constexpr std::size_t kMaxEventParams = 8'388'608;
inline constexpr int kHiddenX = -16384;
inline constexpr int kHiddenY = -16384;
inline constexpr auto kReadyDeadline = 6s;
inline constexpr auto kReadyPause = 20ms;
inline constexpr auto kCallLimit = 8s;

// The handle on one host session's outgoing queue (64 records). Copies share
// the queue, the closed flag and the wake signal; once closed it stays so.
class Peer {
 public:
  Peer();
  // Never waits: a full queue, or one whose receiver is gone, drops the
  // record, marks the peer closed and wakes the session.
  void send(nativehost::Outgoing record) const;
  void close() const;
  bool closed() const;

  // The session's end of the queue.
  std::optional<nativehost::Outgoing> take() const;
  // Waits at most `d` for a wake; a wake given while nobody waited ends the
  // next wait at once.
  bool wait_wake(std::chrono::milliseconds d) const;
  // The receiver is gone: later sends close the peer.
  void drop_receiver() const;
  // Called, on the sending thread and without a lock held, after each record
  // is queued and on every close: the session's loop waits on sockets, not
  // on this queue's condition. It must not wait.
  void watch(std::function<void()> notify) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

class Guest;

// The window's child layer as guests use it; its implementation carries
// each step to the main thread itself, except `attached`, which runs there.
class Views {
 public:
  virtual ~Views() = default;
  // The application's cache folder ({user cache}/{identifier}); none when
  // the shell cannot tell it.
  virtual std::optional<std::filesystem::path> cache() = 0;
  virtual bool window_exists() = 0;
  // Adds a hidden widget of the label at the position and size (waiting
  // for the main thread); "browser_native_create_failed" when it cannot be
  // added or hidden (then nothing of it is left).
  virtual Result<void> add_hidden(const std::string& label, int x, int y, int width, int height) = 0;
  // Main thread: the native handle of the label's widget (its address), 0
  // when there is none.
  virtual std::uint64_t handle(const std::string& label) = 0;
  // Closes the label's widget later; a label it does not hold is nothing.
  virtual void close(const std::string& label) = 0;
  // Main thread: the widget is in the layer.
  virtual bool attached(const std::string& label) = 0;
  // Queues work on the main thread; false when it cannot be queued.
  virtual bool post(std::function<void()> work) = 0;
  // A guest just opened: its widget starts showing the page and taking the
  // user's input. A layer without a window of its own does nothing.
  virtual void bind(const std::shared_ptr<Guest>& guest) { (void)guest; }
};

struct Snapshot {
  std::string bounds;  // "x,y,width,height" as last given
  std::pair<std::uint64_t, std::uint64_t> document;  // {tracker, main-frame navigations}
  bool committed = false;  // the engine knows the main frame's document
  std::optional<int> window;
  std::uint32_t browser = 0;
  bool attached = false;
  bool dialog = false;
};

// A guest's frame signal: fired on each change of its page the engine
// tracks and on each new bounds, ended with the page. Copies of a receiver
// share the signal; each keeps its own notion of the firing it saw last.
class Frames {
 public:
  Frames();
  void fire() const;
  // The sending end is gone: every wait ends.
  void end() const;

  class Receiver {
   public:
    // Until a firing this receiver has not seen (at once for one it has
    // not): true; false once the signal ended, or when ctx is done.
    bool wait(const Context& ctx);

   private:
    friend class Frames;
    struct State;
    std::shared_ptr<State> s_;
    std::uint64_t seen_ = 0;
  };
  // A receiver that has seen no firing yet.
  Receiver receiver() const;

 private:
  std::shared_ptr<Receiver::State> s_;
};

// The server's DevTools call: `admission` empty when none was sent.
struct Cdp {
  std::string method;
  json::Value params;
  std::string admission;
};

// One guest: its page in the engine and its widget in the layer.
class Guest : public std::enable_shared_from_this<Guest> {
 public:
  Guest(std::string id, std::string project_id, std::shared_ptr<engine::Guest> page, std::shared_ptr<Views> views,
        Peer peer);
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;

  const std::string id;
  const std::string project_id;
  const std::shared_ptr<engine::Guest> page;
  const Peer peer;
  std::atomic<std::uint64_t> native_handle{0};
  std::atomic<bool> active{true};
  const std::uint64_t tracker;

  // "browser_native_host_disconnected" once the guest or its peer is closed.
  Result<void> live() const;
  // Offers {id, method, params} to the peer; dropped once inactive.
  void event(const std::string& method, std::string params) const;
  // Once: inactive, native handle 0, "Native.closed" offered.
  void closed();
  // Main thread: what the engine and the layer show of the guest.
  Snapshot snapshot() const;
  void set_bounds(std::string bounds);
  // Closes the page and the widget (the registry's close does it after
  // removing the guest); reports nothing.
  void close_view();

  // The server's DevTools method on the guest's own session, its result as
  // the browser gave it: policy first, "Page.bringToFront" answered {}, a
  // method that changes the page sent only in the main-thread step that
  // admits it. Not on the main thread.
  Result<json::Value> cdp(const Cdp& call);
  // As above, and ended at once by ctx, with its error: the wait for the
  // browser's answer, or the send not yet made (which then never is).
  Result<json::Value> cdp(const Context& ctx, const Cdp& call);
  // One prepare on the main thread: {"admission", "changed", "generation"}.
  Result<json::Value> prepare_once(const std::string& run, const std::string& action, bool user);
  // As above; the wait for the main thread ends with ctx, and a step not yet
  // run then never runs.
  Result<json::Value> prepare_once(const Context& ctx, const std::string& run, const std::string& action, bool user);
  // prepare_once again on each frame firing while the page is not ready,
  // until ctx is done ("browser_native_not_ready"); no limit of its own.
  Result<json::Value> prepare(const Context& ctx, const std::string& run, const std::string& action, bool user);
  // "take", "hand_back" or "stop" on the main thread: {"revision"}.
  Result<json::Value> control(const std::string& action);
  // As above, the wait ended by ctx as prepare_once's.
  Result<json::Value> control(const Context& ctx, const std::string& action);
  // The user's hand on the guest, on the calling thread (it never waits
  // beyond the gate's lock): the new revision, or none when the user already
  // had the guest and no admission was outstanding. "browser_native_busy"
  // when the gate's lock is poisoned, the gate's code when its control fails.
  Result<std::optional<std::uint64_t>> hand_over();
  const Frames& frames() const { return frames_; }
  // The DevTools session the server's calls go out on.
  std::shared_ptr<webview_devtools::Session> devtools();
  // The engine's own session, for the desktop's requests (the still).
  std::shared_ptr<webview_devtools::Session> engine_devtools();

 private:
  friend Result<void> attach(const std::shared_ptr<Guest>& guest);

  // Runs f with the gate locked; a holder that threw leaves the lock
  // poisoned ("browser_native_busy" from then on).
  template <class F>
  auto with_gate(F f) -> decltype(f(std::declval<gate::Gate&>()));

  std::shared_ptr<Views> views_;
  mutable std::mutex mu_;
  std::string bounds_ = "-16384,-16384,1280,800";
  std::shared_ptr<chromium::cdp::Tap> tap_;
  std::shared_ptr<webview_devtools::Session> devtools_;
  std::shared_ptr<webview_devtools::Session> engine_devtools_;
  const Frames frames_;
  // Taken after a call's ticket, never before it.
  std::mutex gate_mu_;
  bool gate_poisoned_ = false;
  gate::Gate gate_;
};

// Main thread: the page as the guest's snapshot shows it;
// "browser_native_not_ready" before it has bounds.
Result<gate::Observation> observe(const Guest& guest);

// The registered guests, at most kMaxGuests. A holder that threw while it
// held the lock leaves it poisoned: get and insert then answer
// "browser_native_busy", close does nothing, all sees no guest.
class Registry {
 public:
  Registry();
  Result<std::shared_ptr<Guest>> get(const std::string& id) const;
  Result<void> insert(std::shared_ptr<Guest> guest) const;
  // Removes, then reports the guest closed and closes its view and page.
  void close(const std::string& id) const;
  std::vector<std::shared_ptr<Guest>> all() const;
  void close_all() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

struct Ticket {
  std::mutex mu;
  bool abandoned = false;
};

// Runs `op` on the main thread and answers what it produced; at most
// kCallLimit ("browser_native_timeout"); a closure dropped unrun, or one that
// could not be queued, is "browser_native_host_disconnected". An operation
// runs to its end before the caller gives up, or never.
template <class T>
Result<T> call(Views& views, std::function<T()> op) {
  auto ticket = std::make_shared<Ticket>();
  auto reply = std::make_shared<std::promise<T>>();
  auto answer = reply->get_future();
  struct Abandon {
    std::shared_ptr<Ticket> t;
    ~Abandon() {
      std::lock_guard lock(t->mu);
      t->abandoned = true;
    }
  } abandon{ticket};
  const bool queued = views.post([ticket, reply = std::move(reply), op = std::move(op)]() mutable {
    std::lock_guard lock(ticket->mu);
    if (ticket->abandoned) return;
    reply->set_value(op());
  });
  if (!queued) return fail(Error(ErrDisconnected));
  if (answer.wait_for(kCallLimit) != std::future_status::ready) return fail(Error(ErrTimeout));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail(Error(ErrDisconnected));
  }
}

// As above, and the wait also ends at once when ctx ends (with its error):
// a step not yet run never runs, one under way runs on unheard.
template <class T>
Result<T> call(Views& views, const Context& ctx, std::function<T()> op) {
  struct Reply {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<T> value;
    bool dropped = false;
  };
  // Tells the waiter when the closure goes without having answered.
  struct Dropped {
    std::shared_ptr<Reply> reply;
    explicit Dropped(std::shared_ptr<Reply> r) : reply(std::move(r)) {}
    Dropped(Dropped&& o) noexcept : reply(std::move(o.reply)) {}
    ~Dropped() {
      if (!reply) return;
      std::lock_guard lock(reply->mu);
      reply->dropped = true;
      reply->cv.notify_all();
    }
  };
  auto ticket = std::make_shared<Ticket>();
  auto reply = std::make_shared<Reply>();
  struct Abandon {
    std::shared_ptr<Ticket> t;
    ~Abandon() {
      std::lock_guard lock(t->mu);
      t->abandoned = true;
    }
  } abandon{ticket};
  if (auto e = ctx.err()) return fail(*e);
  auto guard = std::make_shared<Dropped>(reply);
  const bool queued = views.post([ticket, guard, op = std::move(op)]() mutable {
    std::lock_guard lock(ticket->mu);
    if (ticket->abandoned) return;
    T v = op();
    std::lock_guard answer(guard->reply->mu);
    guard->reply->value.emplace(std::move(v));
    guard->reply->cv.notify_all();
  });
  guard.reset();
  if (!queued) return fail(Error(ErrDisconnected));
  const Context limit = ctx.with_timeout(kCallLimit);
  ContextWait wait(limit, reply->mu, reply->cv);
  std::unique_lock lock(reply->mu);
  if (wait.until(lock, [&] { return reply->value.has_value() || reply->dropped; })) {
    if (reply->value) return std::move(*reply->value);
    return fail(Error(ErrDisconnected));
  }
  if (auto e = ctx.err()) return fail(*e);
  return fail(Error(ErrTimeout));
}

// {"native_guest": id}, or the first failing step's code.
Result<json::Value> open(const Context& ctx, engine::Engine& engine, const std::shared_ptr<Views>& views,
                         const Registry& registry, const Peer& peer, const std::string& id,
                         const std::string& project_id);
// The project's profile folder, "browser_native_profile" without a cache folder.
Result<std::filesystem::path> directory(Views& views, const std::string& project_id);
// The server session's events to the peer; the engine session's crash and
// the pipe's end as "Native.closed".
Result<void> attach(const std::shared_ptr<Guest>& guest);
// Until the initial page is loaded and tracked, at most kReadyDeadline.
Result<void> wait_ready(Views& views, const std::shared_ptr<Guest>& guest);
// As above; ends at once, with its error, when ctx ends.
Result<void> wait_ready(const Context& ctx, Views& views, const std::shared_ptr<Guest>& guest);

namespace input {
class Monitor;
}

// The application's state of the native browser host.
struct NativeBrowser {
  Registry registry;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // The user's input watch, installed by the link's start before it dials.
  std::shared_ptr<input::Monitor> input;
};

}  // namespace morvalix::desktop::native_browser
