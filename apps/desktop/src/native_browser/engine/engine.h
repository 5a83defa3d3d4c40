// engine: the Chromium behind the desktop's guest pages. One headless
// Chromium per project on its own profile, reached only over its DevTools
// pipe (no port). Every page a guest did
// not ask for is a popup and closed before it runs; downloads and
// permissions are refused for the whole browser; every document request of a
// guest passes the page policy first.
// Threads: opening blocks its caller (never the main thread: a browser may
// take seconds to start). Each browser process has one thread that answers
// its paused targets and requests, so the pipe's I/O thread never waits on
// a DevTools call. Locks: Engine::mu_ guards the process table; each
// process's mutex guards its guests and pending creations; a guest's state
// has its own mutex, taken last.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/chromium/cdp.h"
#include "common/chromium/chrome.h"
#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::desktop::native_browser::engine {

inline constexpr Sentinel ErrEngineClosed{"native browser engine closed"};
inline constexpr Sentinel ErrGuestGone{"native guest gone"};

// A guest's first page, before the server sends it anywhere.
inline constexpr std::string_view kInitialPage = "about:blank#native-cef-initial";
inline constexpr int kPageWidth = 1280;
inline constexpr int kPageHeight = 800;
// The isolated world the server's page checks run in.
inline constexpr std::string_view kWorldName = "morvalix";

// The profile folder of a project's guests: {cache}/cef/Agents-<SHA-256 of
// the project id in lower-case hex>, with `cache` the application's cache
// folder ({user cache}/{identifier}). Not created here.
std::filesystem::path directory(const std::filesystem::path& cache, std::string_view project_id);

struct Options {
  std::filesystem::path cache;
  // Which document a guest's frames may load besides kInitialPage.
  std::function<bool(std::string_view url)> page_allowed;
  chromium::chrome::PoolOptions pool;
};

// What the engine has seen of a guest's page, in event order.
struct PageState {
  // Main-frame Page.frameNavigated events of the engine's session.
  std::uint64_t navigations = 0;
  std::string url;  // the main frame's, as last navigated
  bool dialog = false;  // from Page.javascriptDialogOpening to ...Closed
  std::optional<int> window;  // Browser.getWindowForTarget's windowId
  bool attached = false;  // both sessions attached and the page running
  bool ended = false;  // crashed, closed or its browser gone
};

class Engine;
struct Process;

// One guest's page: a target the engine created, with the engine's own
// session (paused set-up, request checks, crash) and a second session that
// carries only the server's calls and events.
class Guest {
 public:
  Guest(std::shared_ptr<Process> proc, std::string target);
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;
  ~Guest();

  const std::string& target() const { return target_; }
  pid_t pid() const;
  // The browser's process-wide number of this target (32 bits, never reused
  // within one engine).
  std::uint32_t number() const { return number_; }
  const std::string& server_session() const { return server_session_; }
  const std::string& engine_session() const { return engine_session_; }
  PageState state() const;

  // A call on the server's session, never another one.
  Result<json::Value> call(const Context& ctx, std::string_view method, json::Value params = json::Value::object());
  // The server session's events, as the browser wrote them, on the pipe's
  // I/O thread (the handler must not wait); `ended` once, when the pipe to
  // the browser ends. Heard until the handle is dropped.
  std::shared_ptr<chromium::cdp::Tap> listen(std::function<void(std::string_view text, const chromium::cdp::Event&)> event,
                                             std::function<void()> ended);
  // Runs once when the engine's session reports the page crashed, the page
  // is gone, or its browser ended; on the process's thread or the I/O thread.
  void on_closed(std::function<void()> closed);
  // The pipe to the guest's browser; its server session's requests go over it.
  std::shared_ptr<chromium::cdp::Connection> connection() const;
  // Runs after each change of what state() shows (a main-frame navigation, a
  // dialog opened or closed, the end), on the process's thread or the
  // pipe's I/O thread; it must not wait.
  void on_change(std::function<void()> changed);
  // A method on the engine's own session (tests crash the page with it).
  Result<json::Value> engine_call(const Context& ctx, std::string_view method, json::Value params = json::Value::object());
  // A method on the engine's own session, sent without waiting and its
  // answer dropped (the user's input, frame acknowledgements): any thread,
  // the main one and the pipe's I/O thread among them.
  void engine_send(std::string_view method, json::Value params = json::Value::object());
  // The same for a browser-wide method (no session).
  void browser_send(std::string_view method, json::Value params);
  // The engine session's events, on the pipe's I/O thread (the handler must
  // not wait). Heard until the handle is dropped.
  std::shared_ptr<chromium::cdp::Tap> listen_engine(std::function<void(const chromium::cdp::Event&)> event);
  // Closes the target; idempotent.
  void close();

 private:
  friend class Engine;
  friend struct Process;
  void ended();
  void changed();

  std::shared_ptr<Process> proc_;
  std::string target_;
  std::string engine_session_;
  std::string server_session_;
  std::uint32_t number_ = 0;
  mutable std::mutex mu_;
  PageState state_;
  std::function<void()> closed_;
  std::function<void()> changed_;
  bool closed_run_ = false;
  bool close_sent_ = false;
};

class Engine {
 public:
  explicit Engine(Options opts);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // A new guest page of the project's browser (started when it is not
  // running), set up and running kInitialPage. Blocks; not on the main thread.
  Result<std::shared_ptr<Guest>> open(const Context& ctx, const std::string& project_id);
  // The browser process of a project; -1 when none runs.
  pid_t pid(const std::string& project_id);
  // Ends every guest and browser. Idempotent.
  void close();

 private:
  Result<std::shared_ptr<Process>> process(const Context& ctx, const std::string& project_id);

  Options opts_;
  std::unique_ptr<chromium::chrome::Pool> pool_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Process>> procs_;
  std::atomic<std::uint32_t> numbers_{0};
};

}  // namespace morvalix::desktop::native_browser::engine
