// DevTools requests into a WebKitGTK view: one Observer per view, made on
// the first request and shut down when the view is destroyed; every request
// numbered, posted to the main thread, answered by WebKit's own snapshot and
// script calls (webkit.h), and its wait bounded. Requests may come from any
// thread but the main one, whose loop must run to answer them; handles are
// made, and the view's signals arrive, on the main thread. Webview::mu_
// guards the observer slot, the view pointer and the closed flags.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/desktop/src/webview_devtools/pending.h"
#include "common/error/error.h"

typedef struct _WebKitWebView WebKitWebView;

namespace morvalix::desktop::webview_devtools {

inline constexpr Sentinel ErrObserverUnavailable{"cef_observer_unavailable"};
inline constexpr Sentinel ErrInvalidRequest{"cef_invalid_request"};
inline constexpr Sentinel ErrUnavailable{"cef_unavailable"};

inline constexpr std::chrono::milliseconds kRequestLimit = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kCheckedLimit = std::chrono::seconds(8);
// The longest any request waits for its view's observer.
inline constexpr std::chrono::milliseconds kReadyLimit = std::chrono::seconds(8);

// A caller's check, on the main thread with the view, just before its
// request is registered and sent: go-ahead, or the code that answers it.
using Guard = std::function<Result<void>(WebKitWebView*)>;

class Observer {
 public:
  Observer() = default;
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Until the observer is ready: its failure's code, "cef_timeout".
  Result<void> wait_ready(std::chrono::milliseconds timeout);
  // The attach's outcome, unless a shutdown came first.
  void decide(Result<void> attached);
  // Failed with "cef_closed" for good; every waiter gets "cef_closed".
  void shutdown();
  const std::shared_ptr<Pending>& pending() const { return pending_; }

 private:
  enum class Ready { undecided, ready, failed };
  std::mutex mu_;
  std::condition_variable changed_;
  Ready ready_ = Ready::undecided;
  std::optional<Error> failure_;
  const std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
};

// A view the requests can reach: it holds the view's one observer.
class Webview : public std::enable_shared_from_this<Webview> {
 public:
  // Main thread; the same handle for the same view, for as long as it lives.
  static std::shared_ptr<Webview> of(WebKitWebView* view);
  ~Webview();
  Webview(const Webview&) = delete;
  Webview& operator=(const Webview&) = delete;

  // The view's observer, made and started on first use.
  Result<std::shared_ptr<Observer>> observer();
  // Main thread: the view, or null once it is destroyed.
  WebKitWebView* view();

 private:
  Webview() = default;
  static void on_destroy(WebKitWebView*, void* self);
  static void on_terminated(WebKitWebView*, int reason, void* self);

  std::mutex mu_;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<Observer> observer_;
  bool destroyed_ = false;
  // The page's process is gone: the table stays closed until the view goes.
  bool terminated_ = false;
};

// The method's result, or a code; within 30 s.
Reply request(const std::shared_ptr<Webview>& webview, std::string_view method, const nlohmann::json& params);
Reply request_timeout(const std::shared_ptr<Webview>& webview, std::string_view method, const nlohmann::json& params,
                      std::chrono::milliseconds timeout);
Reply request_guarded(const std::shared_ptr<Webview>& webview, std::string_view method, const nlohmann::json& params,
                      std::chrono::milliseconds timeout, const Guard& guard);
// Guarded and within 8 s.
Reply request_checked(const std::shared_ptr<Webview>& webview, std::string_view method, const nlohmann::json& params,
                      const Guard& guard);

// The script's value (promises awaited), or a code.
Reply evaluate(const std::shared_ptr<Webview>& webview, std::string_view script, std::chrono::milliseconds timeout);

}  // namespace morvalix::desktop::webview_devtools
