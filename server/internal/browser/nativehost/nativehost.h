// nativehost: the server end of the native browser host, the one WebSocket
// the desktop dials ("GET /v1/browser/native-host") to host guest pages for
// the server. Service holds the current desktop peer (the newest socket
// wins); Open makes a guest of a project on it, and the guest's Connection
// prepares it for an agent action, hands control between agent and user and
// runs DevTools methods held to the allow-list (Allowed) and to the guest's
// admissions. Any breach of the protocol fails the whole peer, never one
// call.
// Locks: Service::mu_ guards the current peer and the closed flag; a peer's
// mutex its pending calls, its guests and its outbound queue; a
// connection's mutex its counters, its terminal event, its listeners and its
// event queue. None is held while another is taken, while a caller waits or
// while a listener runs. Threads: the socket moves from the HTTP listener's
// network threads to the service's socket loop, a thread of its own (a
// reader and a writer, the only one to write); callers wait on their own
// threads; each guest has one event thread, which calls its listeners in
// arrival order. Close joins the loop's thread and every event thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/threads/threads.h"
#include "server/internal/browser/model/model.h"
#include "server/internal/httpapi/http/http.h"

namespace morvalix::browser::nativehost {

using namespace std::chrono_literals;

// Error codes of the link; the desktop's own codes pass through unchanged.
inline constexpr Sentinel ErrHostDisconnected{"browser_native_host_disconnected"};
inline constexpr Sentinel ErrProtocol{"browser_native_protocol"};
inline constexpr Sentinel ErrQueueFull{"browser_native_queue_full"};
inline constexpr Sentinel ErrAdmissionStale{"browser_native_admission_stale"};
inline constexpr Sentinel ErrAdmissionRequired{"browser_native_admission_required"};
inline constexpr Sentinel ErrCommandForbidden{"browser_native_command_forbidden"};
inline constexpr Sentinel ErrControlStale{"browser_native_control_stale"};
inline constexpr Sentinel ErrScreenshotFailed{"browser_native_screenshot_failed"};
inline constexpr const Sentinel& ErrInvalidRequest = model::ErrInvalidRequest;

inline constexpr std::string_view kRoute = "/v1/browser/native-host";
// Hello must arrive, and ready be written, within this.
inline constexpr auto kHandshakeTimeout = 5s;
// Every call's answer must come within this (or the caller's own limit).
inline constexpr auto kCallTimeout = 10s;
inline constexpr auto kWriteTimeout = 10s;
// Closing a guest waits this long for the desktop's answer.
inline constexpr auto kCloseTimeout = 1s;
inline constexpr std::size_t kMaxPending = 64;
inline constexpr std::size_t kOutboundQueue = 64;
inline constexpr std::size_t kEventQueue = 64;
// Screenshots reach agents at most this many pixels on the longer side;
// larger ones (of at most kMaxScreenshotPixels) are scaled down.
inline constexpr int kScreenshotSide = 1280;
inline constexpr std::uint64_t kMaxScreenshotPixels = std::uint64_t{1} << 24;
inline constexpr int kScreenshotQuality = 60;

// The events of a guest: the DevTools events a page client reads, the
// user's input ("Native.userInput") and the guest's end ("Native.closed",
// "Inspector.targetCrashed").
inline constexpr std::string_view kEventClosed = "Native.closed";
inline constexpr std::string_view kEventUserInput = "Native.userInput";
inline constexpr std::string_view kEventCrashed = "Inspector.targetCrashed";

struct Event {
  std::string method;
  json::Value params;
};
using Callback = std::function<void(const Event&)>;

// A listener hears a guest until its context ends.
struct Listener {
  Context ctx;
  Callback fn;
};

// The agent action a caller prepares a guest for, carried in its context.
struct Operation {
  std::string run_id;
  std::string action;
};
Context WithOperation(const Context& ctx, Operation op);
std::optional<Operation> OperationOf(const Context& ctx);
// ctx with the admission that `from` (a Prepare's context) carries, if any.
Context CarryAdmission(const Context& ctx, const Context& from);

// The status record of the browser runtime this service stands for.
struct Status {
  std::string state;
  std::string version;
  std::string error;
  int progress = 0;
  bool operator==(const Status&) const = default;
};

// Whether a DevTools method with its params (nullptr or null: none) may be
// sent to a guest; act-class methods only when `admitted`.
Result<void> Allowed(std::string_view method, const json::Value* params, bool admitted);

// The width and height a JPEG's header declares.
Result<std::pair<int, int>> JPEGSize(std::string_view jpeg);
// A "Page.captureScreenshot" result ({"data": base64 JPEG}) as agents get
// it: unchanged when its longer side is at most kScreenshotSide, else
// scaled down to it; ErrScreenshotFailed when it cannot be checked or
// scaled.
Result<std::string> ScaleScreenshot(std::string_view result);

// Whether a DevTools event is one a page client reads, with params it can
// read; the event to deliver when it is.
std::optional<Event> CatalogueEvent(std::string_view method, std::string_view params);

class peerConn;
struct SocketLoop;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<peerConn> peer, std::string guest, std::string project, std::optional<Listener> first);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Asks the desktop to prepare the guest for the operation in ctx (or for
  // the user): the context returned carries the admission it gave, and
  // whether the page changed since the last prepare.
  Result<std::pair<Context, bool>> Prepare(const Context& ctx, bool user);
  // Runs one DevTools method; its result is decoded into `result` when given.
  Result<void> Do(const Context& ctx, std::string_view method, const json::Value* params = nullptr,
                  json::Value* result = nullptr);
  // "take", "hand_back" or "stop".
  Result<void> Control(const Context& ctx, std::string_view action);
  // Delivers every event to fn until ctx ends; once the guest has ended, fn
  // hears the terminal event (at once when it ended already).
  void Listen(const Context& ctx, Callback fn);
  const std::string& NativeGuestID() const { return guest_; }
  const std::string& Project() const { return project_; }
  // True while the guest lives and `revision` is the last accepted one.
  bool NativeInputCurrent(std::uint64_t revision) const;
  bool Ended() const;
  // Ends the guest on both ends (waits up to kCloseTimeout for the desktop).
  void Close();

  // The open request of the guest, with its project; the raw result.
  Result<std::string> call_open(const Context& ctx);
  // The peer's side: the guest ends with `terminal` (once).
  void terminate(Event terminal);
  // A "Native.userInput" of the desktop; false when the event queue is full.
  bool user_input(std::uint64_t revision, const std::string& input_type);
  // False when the event queue is full.
  bool offer(Event ev);
  // The event thread's loop, until the guest ended and its listeners heard it.
  void event_loop(std::stop_token stop);

 private:
  struct Admission;
  Result<std::string> call(const Context& ctx, std::string_view action, std::string params,
                           std::string project = {});
  std::uint64_t generation() const;

  std::shared_ptr<peerConn> peer_;
  const std::string guest_;
  const std::string project_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Listener> listeners_;
  std::deque<Event> events_;
  bool done_ = false;
  std::optional<Event> terminal_;
  std::stop_source life_;
  std::once_flag terminated_;
  std::uint64_t generation_ = 0;
  std::uint64_t revision_ = 0;
  std::optional<std::uint64_t> desktop_generation_;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New();
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Opens a guest of `project` (one path element) on the desktop. `first`
  // hears the guest from before the open request goes out.
  Result<std::shared_ptr<Connection>> Open(const Context& ctx, const std::string& project,
                                           std::optional<Listener> first = std::nullopt);
  // A live peer holds a live guest of the project.
  bool Running(const std::string& project) const;
  nativehost::Status Status() const;
  // The desktop installs its browser itself: nothing to do here.
  Result<void> Install(const Context& ctx);
  // Fails the current peer and refuses later ones; joins every guest's
  // event thread. Idempotent; not from a listener.
  void Close();
  // The upgrade of the route; its guard (no Origin, the bearer token) runs
  // before this, which refuses an Origin or a query string again.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // The socket's side: a peer that said hello. It replaces the current one
  // (failed), or is failed at once once the service is closed.
  void attach(const std::shared_ptr<peerConn>& peer);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<peerConn> peer_;
  bool closed_ = false;
  // Started by the first desktop's upgrade.
  std::shared_ptr<SocketLoop> loop_;
  threads::ThreadSet threads_;
};

}  // namespace morvalix::browser::nativehost
