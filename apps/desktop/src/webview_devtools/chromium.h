// DevTools requests into a Chromium page over its browser's pipe, the same
// bookkeeping as a WebKit view's (pending.h): one Observer per session, ready
// once the session is attached and closed for good when the pipe ends; each
// request numbered, its guard and send one step on the main thread (through
// the caller's `post`), its answer routed back by id from the pipe's I/O
// thread, and its wait bounded. Requests come from any thread but the main
// one. Session::mu_ guards the observer slot and the tap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "apps/desktop/src/webview_devtools/observer.h"
#include "apps/desktop/src/webview_devtools/pending.h"
#include "common/chromium/cdp.h"
#include "common/json/json.h"

namespace morvalix::desktop::webview_devtools {

// The pipe's JSON (nlohmann's, members in key order), as the link reads it.
using Json = ::morvalix::json::Value;

inline constexpr Sentinel ErrSendFailed{"cef_send_failed"};

// Queues work on the main thread; false when it cannot be queued. Work
// dropped unrun ends its request with "cef_closed".
using Post = std::function<bool(std::function<void()>)>;
// The caller's check, on the main thread just before the message is sent.
using Check = std::function<Result<void>()>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // `session_id` is the page's own flat session on `conn`: every message of
  // this Session goes out under it, whatever its params say.
  static std::shared_ptr<Session> make(std::shared_ptr<chromium::cdp::Connection> conn, std::string session_id,
                                       Post post);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Made and started on first use: "cef_observer_unavailable" without a
  // session, "cef_closed" once the pipe has ended.
  Result<std::shared_ptr<Observer>> observer();
  // Messages handed to the browser so far.
  std::uint64_t sent() const { return sent_.load(); }

 private:
  friend Reply request_guarded(const std::shared_ptr<Session>& session, std::string_view method,
                               const Json& params, std::chrono::milliseconds timeout, Check guard,
                               const std::function<bool()>& given_up);
  Session(std::shared_ptr<chromium::cdp::Connection> conn, std::string session_id, Post post);

  const std::weak_ptr<chromium::cdp::Connection> conn_;
  const std::string session_id_;
  const Post post_;
  std::atomic<std::uint64_t> sent_{0};
  std::mutex mu_;
  std::shared_ptr<Observer> observer_;
  std::shared_ptr<chromium::cdp::Tap> tap_;
};

// The method's result as the browser wrote it, or a code; within 30 s.
Reply request(const std::shared_ptr<Session>& session, std::string_view method, const Json& params);
// Within `timeout` (the observer's readiness within at most 8 s of it); the
// guard's code answers instead of the browser, nothing sent. Once
// `given_up` holds, the wait for the answer ends ("cef_given_up"), and a
// message not yet sent is never sent.
Reply request_guarded(const std::shared_ptr<Session>& session, std::string_view method, const Json& params,
                      std::chrono::milliseconds timeout, Check guard,
                      const std::function<bool()>& given_up = nullptr);

// A DevTools reply as the link read it: its result, "cef_protocol_error"
// (the browser's text dropped), or "cef_invalid_result".
Reply answer(Json reply);

}  // namespace morvalix::desktop::webview_devtools
