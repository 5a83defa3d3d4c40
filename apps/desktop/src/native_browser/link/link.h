// link: the desktop's end of the native browser host, the one WebSocket the
// desktop dials to its server ("/v1/browser/native-host") while the services
// read "ready", and the session on it: every server request runs as a job of
// its own through `dispatch::run`, whose answer goes back as a response;
// the guests' events go back in the order they were queued on the Peer.
// Threads: one Asio io_context on a few threads of the link's ThreadSet;
// the session's loop and its jobs' coroutines run on one strand of it; the
// blocking steps (the connection file, a dispatch) each run on a thread of
// the same set, never on the io_context's. The set is joined by `Link`.
// Locks: none of its own beyond the Peer's and the registry's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/error.hpp>

#include "apps/desktop/src/connection/connection.h"
#include "apps/desktop/src/native_browser/input/input.h"
#include "apps/desktop/src/native_browser/native_browser.h"
#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/nativehost/nativehost.h"
#include "common/threads/threads.h"

namespace morvalix::desktop::native_browser::link {

using namespace std::chrono_literals;

inline constexpr Sentinel ErrInvalidRequest{"invalid_request"};

inline constexpr std::string_view kRoute = "/v1/browser/native-host";
inline constexpr std::size_t kMaxInWork = 64;
inline constexpr std::size_t kMaxRunId = 512;
inline constexpr std::size_t kMaxAction = 128;
inline constexpr auto kPrepareLimit = 6s;
inline constexpr auto kRetry = 500ms;
// Each of: the TCP connection with the upgrade, the hello, the ready after
// it, and every write of a session.
inline constexpr auto kStepLimit = 5s;
inline constexpr std::size_t kMaxFrame = nativehost::kMaxMessage;
inline constexpr std::size_t kBufferBytes = 128 * 1024;
inline constexpr std::size_t kIoThreads = 2;

// ---- the runtime ----

// The io_context and the threads that run it; blocking work gets threads of
// its own from the same set. stop() (or the destructor) ends it all and
// joins every thread; not from one of them.
class Runtime {
 public:
  explicit Runtime(std::size_t threads = kIoThreads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Valid until stop().
  boost::asio::io_context& io() { return *io_; }
  // Runs work on an idle thread of the blocking pool, or a new one when
  // none is idle (a thread idle for kIdle ends). The token reads stopped
  // once the runtime stops. Throws std::system_error when no thread can be
  // had.
  void blocking(std::function<void(std::stop_token)> work);
  // Also drops what still waits on the io_context: its sockets close.
  void stop();

  static constexpr auto kIdle = 10s;

 private:
  void worker(std::stop_token stop);

  std::unique_ptr<boost::asio::io_context> io_ = std::make_unique<boost::asio::io_context>();
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void(std::stop_token)>> work_queue_;
  std::size_t idle_ = 0;
  threads::ThreadSet threads_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
};

// Runs fn(stop) on a thread for blocking work and completes with its value
// on the caller's executor. A cancellation through the caller's slot
// completes at once with operation_aborted, and stops fn's token, so the
// step's waits end; what it still returns is dropped. The runtime's stop
// stops the token too.
template <class T, class Token>
auto async_blocking(Runtime& rt, std::function<T(std::stop_token)> fn, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
      [&rt](auto handler, std::function<T(std::stop_token)> fn) {
        using Handler = decltype(handler);
        struct Op {
          std::mutex mu;
          std::optional<Handler> handler;
          std::stop_source stop;
        };
        auto op = std::make_shared<Op>();
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto ex = boost::asio::get_associated_executor(handler, rt.io().get_executor());
        op->handler.emplace(std::move(handler));
        // Completes once, on the handler's executor, where the slot is let
        // go before the handler runs (a cancellation is emitted there too).
        auto finish = [op, ex, slot](boost::system::error_code ec, std::optional<T> v) mutable {
          std::optional<Handler> h;
          {
            std::lock_guard lock(op->mu);
            if (!op->handler) return;
            h.emplace(std::move(*op->handler));
            op->handler.reset();
          }
          if (!h) return;
          boost::asio::post(ex, [h = std::move(*h), ec, v = std::move(v), slot]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec, std::move(v));
          });
        };
        if (slot.is_connected()) {
          slot.assign([op, finish](boost::asio::cancellation_type) mutable {
            op->stop.request_stop();
            finish(boost::asio::error::operation_aborted, std::nullopt);
          });
        }
        try {
          rt.blocking([op, finish, fn = std::move(fn)](std::stop_token set) mutable {
            std::stop_callback ending(set, [op] { op->stop.request_stop(); });
            auto v = fn(op->stop.get_token());
            finish({}, std::move(v));
          });
        } catch (const std::system_error&) {
          finish(boost::asio::error::no_memory, std::nullopt);
        }
      },
      token, std::move(fn));
}

// ---- dispatch ----

struct Prepare {
  bool user = false;
  std::string run_id;
  std::string action;
  bool operator==(const Prepare&) const = default;
};

struct Control {
  std::string action;
  bool operator==(const Control&) const = default;
};

struct Cdp {
  std::string method;
  json::Value params;
  std::string admission;
  bool operator==(const Cdp&) const = default;
};

// A request's params as each record: an object with exactly the record's
// members (the optional admission may be left out), or an array of their
// values in member order. Anything else is "invalid_request".
Result<Prepare> decode_prepare(std::string_view params);
Result<Control> decode_control(std::string_view params);
Result<Cdp> decode_cdp(std::string_view params);

// The guest's own operations for the actions past the lookup; each answers
// its result object or its code unchanged. An action without one answers
// "invalid_request".
struct Actions {
  std::function<Result<json::Value>(const Context&, const std::shared_ptr<Guest>&, const Prepare&)> prepare;
  std::function<Result<json::Value>(const Context&, const std::shared_ptr<Guest>&, const Control&)> control;
  std::function<Result<json::Value>(const Context&, const std::shared_ptr<Guest>&, const Cdp&)> cdp;
};
// The guests' operations as this build has them.
Actions guest_actions();

// What a dispatch works with; copies share everything.
struct Deps {
  std::shared_ptr<engine::Engine> engine;
  std::shared_ptr<Views> views;
  Registry registry;
  Actions actions;
};

// One request, start to answer (blocking; ends early when ctx does, with
// what the step under way answered). No log, no state kept.
Result<json::Value> dispatch(const Context& ctx, const nativehost::Request& request, const Deps& deps,
                             const Peer& peer);

// ---- client ----

struct Options {
  // Whether the services' phase reads exactly "ready" now; quick.
  std::function<bool()> ready;
  // The connection record, read afresh (blocking).
  std::function<Result<connection::Connection>()> read = connection::read;
};

// The running link: started once, ended by close() (or the destructor),
// which stops the client wherever it is, ends the session, aborts its jobs
// and joins every thread. Not from one of its threads.
class Link {
 public:
  Link(Deps deps, Options options, std::shared_ptr<std::atomic<bool>> stop);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  void close();

 private:
  struct State;
  std::shared_ptr<State> s_;
  Runtime runtime_;
};

// Starts the client of the native browser with the guests' engine and
// layer: it dials only while `ready` says so. The user's input watch is
// installed first (into `native.input`, its shortcuts to `hooks`); without
// it nothing starts ("browser_native_input_unavailable").
Result<std::unique_ptr<Link>> start(NativeBrowser& native, Deps deps, std::function<bool()> ready,
                                    input::Hooks hooks = {});

}  // namespace morvalix::desktop::native_browser::link
