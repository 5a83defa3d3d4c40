// cdp: one DevTools Protocol link to a browser over a private stream, the
// browser's --remote-debugging-pipe (NUL-terminated JSON messages both ways).
// Calls block their caller until the reply, the call's deadline or the end of
// the link; events fan out to subscribers, each with a bounded queue.
// Threads: each Connection owns one I/O thread that reads, writes and
// dispatches; it never waits on a caller (a Send may write from its
// caller's thread, never blocking it). Callers use any thread. One mutex
// per connection guards the pending calls and the subscriber list; each
// subscription's queue has a mutex of its own (taken after the connection's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/chromium/errors.h"
#include "common/context/context.h"
#include "common/error/error.h"
#include "common/fs/fs.h"
#include "common/json/json.h"

namespace morvalix::chromium::cdp {

// The browser went away: its end of the link closed or failed.
inline constexpr const Sentinel& ErrBrowserCrashed = chromium::ErrCrashed;
// This side closed the connection.
inline constexpr Sentinel ErrClosed{"devtools connection closed"};
// The browser sent a message over kMaxMessage; the link is ended.
inline constexpr Sentinel ErrMessageTooLarge{"devtools message too large"};
// The browser answered the call with a protocol error (see ProtocolError).
inline constexpr Sentinel ErrProtocol{"devtools error"};
// The subscriber fell kEventQueue events behind and was let go.
inline constexpr Sentinel ErrSubscriberDropped{"devtools subscriber dropped"};

// A screenshot of a large page is a few tens of MiB of base64 at most.
inline constexpr std::size_t kMaxMessage = std::size_t{64} << 20;
inline constexpr std::size_t kEventQueue = 256;

// The browser's error reply, carried by an ErrProtocol error.
struct ProtocolError : ErrorDetail {
  int code = 0;
  std::string message;
};

struct Event {
  std::string method;
  std::string session;  // empty for the browser's own target
  json::Value params;
};

namespace detail {
struct Link;
struct Queue;
}  // namespace detail

// The events of one method (every method when empty) on one session.
// Closing it, or dropping the handle, unsubscribes.
class Subscription {
 public:
  Subscription(std::shared_ptr<detail::Queue> q, std::weak_ptr<detail::Link> link);
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // The next event in arrival order. Once the queue is empty: ErrSubscriberDropped
  // after falling behind, the link's end error (ErrBrowserCrashed, ...) after it
  // ended, ErrClosed after Close(), or the context's error.
  Result<Event> Next(const Context& ctx);
  // How many events were queued for this subscriber so far, read or not.
  std::uint64_t Delivered() const;
  // Wakes a Next() waiting on another thread; later events are not queued.
  void Close();

 private:
  std::shared_ptr<detail::Queue> q_;
  std::weak_ptr<detail::Link> link_;
};

// What a relay listens to (the DevTools proxy): every event of the link,
// whatever its session, as the browser wrote it, and the link's end. Both
// run on the I/O thread and must not hold it up.
struct Tap {
  std::function<void(std::string_view text, const Event& ev)> event;
  std::function<void(const Error& why)> ended;
};

class Connection {
 public:
  // Takes a connected stream socket whose other end the browser holds as both
  // of its pipe descriptors, and starts the I/O thread.
  explicit Connection(fs::Fd socket);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Close().
  ~Connection();

  // Sends {id, method, params, sessionId} and waits for the reply's result.
  // Fails with ErrProtocol (and a ProtocolError detail), the link's end error,
  // or the context's ErrDeadlineExceeded / ErrCanceled.
  Result<json::Value> Call(const Context& ctx, std::string_view method, json::Value params = json::Value::object(),
                           std::string_view session = {});

  // At most `capacity` events wait unread before the subscriber is let go.
  std::unique_ptr<Subscription> Subscribe(std::string method, std::string session = {},
                                          std::size_t capacity = kEventQueue);

  // Sends another client's message under one of the link's own ids, so that
  // its calls and this side's share the link; `done` gets the reply's text
  // with the client's "id" put back, on the I/O thread. A message sent after
  // the link ended, or whose reply the end overtakes, gets no reply (the tap
  // hears the end).
  void Relay(json::Value msg, std::function<void(std::string reply)> done);

  // Sends a message encoded by the caller, the link's own id put in front:
  // `members` is every member but "id" as the object's text after its
  // opening brace ("\"method\":...}"). `done` gets the reply as the link
  // read it, on the I/O thread, with no further encoding or reading of its
  // own; a message sent after the end, or whose reply the end overtakes,
  // gets none (the tap hears the end). Written from the calling thread when
  // nothing is waiting to be written (one wake-up of the I/O thread less),
  // else queued behind what is; either way in the order of the calls.
  void Send(std::string_view members, std::function<void(json::Value reply)> done);

  // The tap hears the link until the handle is dropped; one that comes after
  // the end hears the end at once.
  std::shared_ptr<Tap> Listen(Tap tap);

  // The error the link ended with; nothing while it is open.
  std::optional<Error> Ended() const;

  // Ends the link: pending calls fail with ErrClosed, the I/O thread is joined.
  // Idempotent; not from the I/O thread.
  void Close();

 private:
  std::shared_ptr<detail::Link> link_;
};

// The string member `key` of a result or an event's params; "" when it is
// absent or not a string (the browser's records are read leniently).
std::string String(const json::Value& v, const char* key);

// The bytes of a base64 member (screenshots, screencast frames).
Result<std::string> DecodeBase64(std::string_view in);

// A page target attached as a flat session.
struct Page {
  std::string target;
  std::string session;
};

// Creates a target showing `url` and attaches to it (flat sessions).
Result<Page> NewPage(const Context& ctx, Connection& conn, const std::string& url = "about:blank");

}  // namespace morvalix::chromium::cdp
