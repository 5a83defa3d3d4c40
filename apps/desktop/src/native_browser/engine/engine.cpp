/*
 * Runs one Chromium per project and hands out pages in it. Engine::open gets or starts the
 * project's Process, creates a target and waits for the Process thread to record the paused
 * session that auto-attach made for it. It then sets the page up over that session, lets it run
 * and attaches a second session for the server. DevTools events enter a queue through a tap, and
 * the Process thread takes them out to answer paused requests, turn away unrequested pages and
 * update each Guest's state. A Guest owns its Process through a shared pointer, while the Process
 * refers back only weakly.
 */
#include "apps/desktop/src/native_browser/engine/engine.h"

#include <sys/stat.h>

#include <openssl/sha.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>
#include <vector>

#include "common/fs/fs.h"
#include "common/log/log.h"

namespace morvalix::desktop::native_browser::engine {

namespace cdp = chromium::cdp;
namespace chrome = chromium::chrome;
using namespace std::chrono_literals;

namespace {

// A DevTools step of the engine's own; the pipe answers in milliseconds.
constexpr auto kStepLimit = 10s;

// Every permission a page can ask for: refused for every origin, so no page
// ever reaches a prompt, a camera or the user's location. A name this
// Chromium does not know is skipped.
constexpr std::string_view kPermissions[] = {
    "accessibility-events", "audio-capture",       "background-fetch",     "background-sync",
    "camera",               "captured-surface-control", "clipboard-read",  "clipboard-read-write",
    "clipboard-sanitized-write", "display-capture", "durable-storage",     "geolocation",
    "handtracking",         "idle-detection",      "keyboard-lock",        "local-fonts",
    "local-network-access", "microphone",          "midi",                 "midi-sysex",
    "nfc",                  "notifications",       "payment-handler",      "periodic-background-sync",
    "persistent-storage",   "pointer-lock",        "protected-media-identifier", "sensors",
    "smart-card",           "speaker-selection",   "storage-access",       "top-level-storage-access",
    "video-capture",        "vr",                  "wake-lock-screen",     "wake-lock-system",
    "web-app-installation", "web-printing",        "window-management",    "ar",
};

// Each call made through this gets a fresh 10 s limit, so a long set-up such as the loop over
// kPermissions does not share one budget between its steps.
Context step(const Context& ctx) { return ctx.with_timeout(kStepLimit); }

// Turns "HeadlessChrome/1.2" into "Chrome/1.2": the 8 characters of the word are erased wherever
// it occurs. The search restarts from the front after each erase, and it ends because the string
// gets shorter every time.
std::string without_headless(std::string agent) {
  for (auto at = agent.find("Headless"); at != std::string::npos; at = agent.find("Headless")) agent.erase(at, 8);
  return agent;
}

// The profile folder, made private before the browser writes there.
Result<std::filesystem::path> profile_folder(const std::filesystem::path& cache, const std::string& project) {
  const auto dir = directory(cache, project);
  if (auto r = fs::mkdir_all(dir, 0700); !r) return fail(r.error().wrap("guest profile"));
  // The mode given to mkdir does nothing for a folder that was already there, so it is set again
  // here. A failure stops the browser from being opened on a profile that others might read.
  if (::chmod(dir.c_str(), 0700) != 0) return fail(errno_error("guest profile: chmod " + dir.string(), errno));
  return dir;
}

}  // namespace

// Hashing gives a fixed-length name made only of hex digits, so a project id holding slashes or
// dots cannot lead out of the cache folder. The same id maps to the same folder on each run, which
// is what lets a profile be found again.
std::filesystem::path directory(const std::filesystem::path& cache, std::string_view project_id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(project_id.data()), project_id.size(), digest);
  std::string hex;
  // Two digits per byte, zero-padded: byte 10 becomes "0a", so 32 bytes give 64 characters and the
  // folder name has 71 with its prefix. Without the padding, different digests could print alike.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return cache / "cef" / ("Agents-" + hex);
}

// One browser process of the pool and the thread that answers its paused
// targets and document requests.
struct Process : std::enable_shared_from_this<Process> {
  chrome::Handle handle;
  std::shared_ptr<cdp::Connection> conn;
  std::function<bool(std::string_view)> page_allowed;
  std::string user_agent;
  std::shared_ptr<cdp::Tap> tap;

  std::mutex mu;
  std::condition_variable cv;
  // Filled on the pipe's I/O thread and emptied on this process's thread, under mu. Handling an
  // event makes blocking DevTools calls, which the I/O thread cannot do, as it is the one that
  // reads their replies.
  std::deque<cdp::Event> queue;
  bool link_ended = false;
  bool stopping = false;
  // Raised before the call goes out and lowered in the same locked block that adds the target to
  // `ours`. A waiter that sees 0 can therefore trust `ours` to hold every target created so far.
  int creating = 0;                                       // Target.createTarget calls awaiting their reply
  std::set<std::string> ours;                             // targets the engine created
  std::map<std::string, std::string> engine_session_of;   // target -> the paused session auto-attach gave
  std::set<std::string> engine_sessions;                  // sessions whose events the thread reads
  std::set<std::string> popups;                           // sessions of pages being closed
  std::set<std::string> popup_targets;                    // and their targets
  // Weak because a Guest holds its Process by shared pointer: a strong pointer here would make a
  // cycle that frees neither. Only engine sessions are keys, so looking up a server session finds
  // nothing.
  std::map<std::string, std::weak_ptr<Guest>> by_session;  // engine session -> guest
  std::thread thread;

  // conn is taken from the member, not from h, which has been moved from by then. This relies on
  // handle being declared before conn.
  explicit Process(chrome::Handle h) : handle(std::move(h)), conn(handle.SharedConn()) {}
  ~Process() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    cv.notify_all();
    if (thread.joinable()) {
      // The thread holds a strong reference while it handles an event, so it can be the last owner
      // and run this destructor itself. Joining itself would deadlock; it detaches instead, and
      // its loop ends when the weak pointer no longer locks.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  bool ended() {
    std::lock_guard lock(mu);
    return link_ended;
  }

  // Call once, on an object already owned by a shared_ptr: before that weak_from_this is empty,
  // the tap would ignore every event and the thread would return at once. page_allowed must be set
  // earlier, since the thread reads it without a lock.
  void start() {
    std::weak_ptr<Process> weak = weak_from_this();
    tap = conn->Listen(cdp::Tap{
        .event =
            [weak](std::string_view, const cdp::Event& ev) {
              auto self = weak.lock();
              if (!self) return;
              const bool browser_level =
                  ev.session.empty() && (ev.method.starts_with("Target.") || ev.method == "Fetch.requestPaused");
              std::lock_guard lock(self->mu);
              // Events of the server's sessions are dropped here, as are those of sessions not yet
              // recorded. A session must therefore enter engine_sessions before anything is sent
              // that makes it report events.
              if (!browser_level && !self->engine_sessions.contains(ev.session)) return;
              self->queue.push_back(ev);
              self->cv.notify_all();
            },
        .ended =
            [weak](const Error&) {
              auto self = weak.lock();
              if (!self) return;
              std::lock_guard lock(self->mu);
              self->link_ended = true;
              self->cv.notify_all();
            },
    });
    thread = std::thread([weak] {
      for (;;) {
        auto self = weak.lock();
        if (!self) return;
        std::optional<cdp::Event> ev;
        bool finish = false;
        {
          std::unique_lock lock(self->mu);
          // The time limit matters even when nothing happens: during the wait `self` keeps the
          // Process alive, so its destructor cannot run and set `stopping`. Waking every 200 ms
          // drops that reference and lets the weak pointer be tried again.
          self->cv.wait_for(lock, 200ms, [&] { return self->stopping || self->link_ended || !self->queue.empty(); });
          if (self->stopping) return;
          // Queued events go first, even after the link has ended, so guests see what the browser
          // last reported before end_all marks them as ended.
          if (!self->queue.empty()) {
            ev = std::move(self->queue.front());
            self->queue.pop_front();
          } else if (self->link_ended) {
            finish = true;
          }
        }
        if (ev) {
          self->handle_event(*ev);
        } else if (finish) {
          self->end_all();
          return;
        }
      }
    });
  }

  // Gives null for an unknown session and for a guest already being destroyed. The strong pointer
  // keeps the guest alive after mu is released, so callers can use it without holding the lock.
  std::shared_ptr<Guest> guest_of_session(const std::string& session) {
    std::lock_guard lock(mu);
    auto it = by_session.find(session);
    return it == by_session.end() ? nullptr : it->second.lock();
  }

  // Guests are gathered under the lock and ended outside it. Guest::ended runs callbacks, and one
  // that calls Guest::close would take mu again and deadlock.
  void end_all() {
    std::vector<std::shared_ptr<Guest>> guests;
    {
      std::lock_guard lock(mu);
      for (auto& [s, w] : by_session) {
        if (auto g = w.lock()) guests.push_back(std::move(g));
      }
    }
    for (auto& g : guests) g->ended();
  }

  // Sorts each newly attached session into one of four cases: not a page, a page the engine
  // created, a page that was not paused, or a page nobody asked for. Runs on the process's thread
  // and may hold it up to kStepLimit while a creation is unanswered.
  void attached(const json::Value& params) {
    const auto& info = params.contains("targetInfo") ? params["targetInfo"] : json::Value::object();
    const std::string target = cdp::String(info, "targetId");
    const std::string session = cdp::String(params, "sessionId");
    const std::string type = cdp::String(info, "type");
    if (target.empty() || session.empty()) return;
    if (type != "page") {
      // A worker or the like of a guest's page: it runs as the page would
      // have it, and the engine lets it go.
      if (params.value("waitingForDebugger", false)) {
        (void)conn->Call(step(Context::Background()), "Runtime.runIfWaitingForDebugger", json::Value::object(), session);
      }
      (void)conn->Call(step(Context::Background()), "Target.detachFromTarget", {{"sessionId", session}});
      return;
    }
    bool mine = false;
    {
      std::unique_lock lock(mu);
      // The reply naming a target can come after its attach: while any
      // creation is unanswered, the target may yet be one of them.
      cv.wait_for(lock, kStepLimit, [&] { return stopping || creating == 0 || ours.contains(target); });
      mine = ours.contains(target);
      // The first session seen for a target is the engine's own, from auto-attach. The second
      // comes from attachToTarget, which open calls only after this entry exists, so it skips the
      // block and returns below as the server's.
      if (mine && !engine_session_of.contains(target)) {
        engine_session_of[target] = session;
        engine_sessions.insert(session);
        // Wakes Engine::open, which waits on the same condition variable for this target's entry
        // in engine_session_of.
        cv.notify_all();
        return;
      }
    }
    if (mine) return;  // the server's session of a guest
    if (!params.value("waitingForDebugger", false)) {
      // A page from before the engine's set-up (the browser's first tab).
      (void)conn->Call(step(Context::Background()), "Target.detachFromTarget", {{"sessionId", session}});
      return;
    }
    // A page no guest asked for (window.open, a target=_blank link). It may
    // share its opener's renderer, which stays held while it is paused: it
    // runs with every request failed, and is closed.
    {
      std::lock_guard lock(mu);
      // All three sets are filled before Fetch.enable is sent. The tap would otherwise drop this
      // session's paused requests, and request_paused would not know that they belong to a popup.
      popups.insert(session);
      popup_targets.insert(target);
      engine_sessions.insert(session);
    }
    // Not waited for on this thread, which goes on with the guests' requests:
    // once its requests are caught the page runs (so its opener's renderer
    // is let go) and is closed.
    std::weak_ptr<cdp::Connection> link = conn;
    // The later two messages are sent from the reply to this one, so the page cannot start running
    // before interception is on. The callback holds the connection weakly, so a reply that never
    // comes does not keep it alive.
    conn->Relay({{"id", 0},
                 {"method", "Fetch.enable"},
                 {"params", {{"patterns", json::Value::array({{{"urlPattern", "*"}}})}}},
                 {"sessionId", session}},
                [link, session, target](std::string) {
                  auto c = link.lock();
                  if (!c) return;
                  c->Relay({{"id", 0}, {"method", "Runtime.runIfWaitingForDebugger"}, {"params", json::Value::object()},
                            {"sessionId", session}},
                           [](std::string) {});
                  c->Relay({{"id", 0}, {"method", "Target.closeTarget"}, {"params", {{"targetId", target}}}},
                           [](std::string) {});
                });
  }

  // Settles each paused document request of an engine session one way or the other, because a
  // request left unanswered would hang its page. It runs on the process's thread, and page_allowed
  // is called without mu held.
  void request_paused(const cdp::Event& ev) {
    const std::string id = cdp::String(ev.params, "requestId");
    if (id.empty()) return;
    const auto& request = ev.params.contains("request") ? ev.params["request"] : json::Value::object();
    // DevTools reports the fragment apart from the URL. The two are joined so that "about:blank"
    // and "#native-cef-initial" compare equal to kInitialPage; a plain "about:blank" has to pass
    // page_allowed.
    const std::string url = cdp::String(request, "url") + cdp::String(request, "urlFragment");
    bool popup = false;
    {
      std::lock_guard lock(mu);
      popup = popups.contains(ev.session);
    }
    // A popup is refused whatever its address, even one the policy would accept. With no
    // page_allowed set, only the initial page may load.
    const bool allowed = !popup && (url == kInitialPage || (page_allowed && page_allowed(url)));
    if (allowed) {
      (void)conn->Call(step(Context::Background()), "Fetch.continueRequest", {{"requestId", id}}, ev.session);
    } else {
      (void)conn->Call(step(Context::Background()), "Fetch.failRequest",
                       {{"requestId", id}, {"errorReason", "Aborted"}}, ev.session);
    }
  }

  void handle_event(const cdp::Event& ev) {
    if (ev.session.empty()) {
      if (ev.method == "Fetch.requestPaused") {
        // The browser-wide check: a popup's first document can be asked for
        // before its own session can catch it. Guests' documents go on to
        // their own session's check.
        const std::string id = cdp::String(ev.params, "requestId");
        bool popup = false;
        {
          std::lock_guard lock(mu);
          // For a page target the id of the main frame equals the target id, so a frame id can be
          // looked up among targets. A subframe has an id of its own and does not match.
          popup = popup_targets.contains(cdp::String(ev.params, "frameId"));
        }
        if (popup) {
          (void)conn->Call(step(Context::Background()), "Fetch.failRequest",
                           {{"requestId", id}, {"errorReason", "Aborted"}});
        } else {
          (void)conn->Call(step(Context::Background()), "Fetch.continueRequest", {{"requestId", id}});
        }
      } else if (ev.method == "Target.attachedToTarget") {
        attached(ev.params);
      } else if (ev.method == "Target.targetDestroyed" || ev.method == "Target.detachedFromTarget") {
        std::string session = cdp::String(ev.params, "sessionId");
        const std::string target = cdp::String(ev.params, "targetId");
        // targetDestroyed names only the target, so its engine session is looked up here.
        // detachedFromTarget brings the session along and skips this.
        if (session.empty() && !target.empty()) {
          std::lock_guard lock(mu);
          if (auto it = engine_session_of.find(target); it != engine_session_of.end()) session = it->second;
        }
        if (session.empty()) return;
        if (auto g = guest_of_session(session)) {
          if (ev.method == "Target.targetDestroyed" || session == g->engine_session_) g->ended();
        }
      }
      return;
    }
    if (ev.method == "Fetch.requestPaused") {
      request_paused(ev);
      return;
    }
    auto g = guest_of_session(ev.session);
    if (!g) return;
    if (ev.method == "Page.frameNavigated") {
      const auto& frame = ev.params.contains("frame") ? ev.params["frame"] : json::Value::object();
      // Only the main frame has no parent. Navigations of subframes neither raise the count nor
      // replace the URL.
      if (!cdp::String(frame, "parentId").empty()) return;
      {
        std::lock_guard lock(g->mu_);
        ++g->state_.navigations;
        g->state_.url = cdp::String(frame, "url") + cdp::String(frame, "urlFragment");
      }
      // Called after the block has released mu_, because changed() locks it again and the mutex is
      // not recursive.
      g->changed();
    } else if (ev.method == "Page.navigatedWithinDocument") {
      std::lock_guard lock(g->mu_);
      // A move within the document, such as to another fragment, replaces the URL but leaves
      // `navigations` alone, as no new document was loaded. The frame id check keeps subframes
      // out.
      if (cdp::String(ev.params, "frameId") == g->target_) g->state_.url = cdp::String(ev.params, "url");
    } else if (ev.method == "Page.javascriptDialogOpening" || ev.method == "Page.javascriptDialogClosed") {
      {
        std::lock_guard lock(g->mu_);
        g->state_.dialog = ev.method == "Page.javascriptDialogOpening";
      }
      g->changed();
    } else if (ev.method == "Inspector.targetCrashed") {
      g->ended();
    }
  }
};

Guest::Guest(std::shared_ptr<Process> proc, std::string target) : proc_(std::move(proc)), target_(std::move(target)) {}

// Dropping the last reference closes the page too. The on_closed and on_change callbacks can then
// run inside this destructor, where a weak pointer to the guest no longer locks.
Guest::~Guest() { close(); }

pid_t Guest::pid() const { return proc_->handle.Pid(); }

PageState Guest::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Until open has attached the server's session the id is empty, and the call fails with
// ErrGuestGone rather than going out without a session, where it would address the whole browser.
Result<json::Value> Guest::call(const Context& ctx, std::string_view method, json::Value params) {
  if (server_session_.empty()) return fail(Error(ErrGuestGone));
  return proc_->conn->Call(ctx, method, std::move(params), server_session_);
}

Result<json::Value> Guest::engine_call(const Context& ctx, std::string_view method, json::Value params) {
  if (engine_session_.empty()) return fail(Error(ErrGuestGone));
  return proc_->conn->Call(ctx, method, std::move(params), engine_session_);
}

void Guest::engine_send(std::string_view method, json::Value params) {
  if (engine_session_.empty() || proc_->conn->Ended()) return;
  proc_->conn->Relay({{"id", 0}, {"method", std::string(method)}, {"params", std::move(params)}, {"sessionId", engine_session_}},
                     [](std::string) {});
}

void Guest::browser_send(std::string_view method, json::Value params) {
  if (proc_->conn->Ended()) return;
  proc_->conn->Relay({{"id", 0}, {"method", std::string(method)}, {"params", std::move(params)}}, [](std::string) {});
}

// The session id is copied when listening starts, so a tap made before the engine session is known
// hears nothing, even later on.
std::shared_ptr<cdp::Tap> Guest::listen_engine(std::function<void(const cdp::Event&)> event) {
  return proc_->conn->Listen(cdp::Tap{
      .event =
          [session = engine_session_, event = std::move(event)](std::string_view, const cdp::Event& ev) {
            if (!session.empty() && ev.session == session) event(ev);
          },
      .ended = [](const Error&) {},
  });
}

// Passes on only the server session's events, but `ended` follows the whole pipe: it fires when
// the browser's connection ends, not when this page alone closes. Both callbacks must be set,
// since neither is checked before it is called.
std::shared_ptr<cdp::Tap> Guest::listen(std::function<void(std::string_view, const cdp::Event&)> event,
                                        std::function<void()> ended) {
  return proc_->conn->Listen(cdp::Tap{
      .event =
          [session = server_session_, event = std::move(event)](std::string_view text, const cdp::Event& ev) {
            if (!session.empty() && ev.session == session) event(text, ev);
          },
      .ended = [ended = std::move(ended)](const Error&) { ended(); },
  });
}

std::shared_ptr<cdp::Connection> Guest::connection() const { return proc_->conn; }

void Guest::on_change(std::function<void()> changed) {
  std::lock_guard lock(mu_);
  changed_ = std::move(changed);
}

// The callback is copied under the lock and run outside it, so it may call state() or on_change()
// without deadlocking.
void Guest::changed() {
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    cb = changed_;
  }
  if (cb) cb();
}

// If the guest has already ended, the callback runs at once on the caller's thread, so a late
// registration does not miss the end. Otherwise it replaces any callback set before.
void Guest::on_closed(std::function<void()> closed) {
  bool now = false;
  {
    std::lock_guard lock(mu_);
    if (closed_run_) {
      now = true;
    } else {
      closed_ = std::move(closed);
    }
  }
  if (now && closed) closed();
}

// Can be reached from a crash, a destroyed target, a lost browser, close() and Engine::close, in
// any order and on different threads. closed_run_ lets only the first of them run the callbacks;
// state_ is updated before, so a callback that reads state() sees `ended`.
void Guest::ended() {
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    state_.ended = true;
    state_.attached = false;
    if (closed_run_) return;
    closed_run_ = true;
    cb = std::move(closed_);
  }
  if (cb) cb();
  changed();
}

// The first caller sends the close and the rest return, the destructor included. The entry in
// by_session goes next, so later events find no guest, and ended() comes last, with neither mutex
// held while callbacks run.
void Guest::close() {
  {
    std::lock_guard lock(mu_);
    if (std::exchange(close_sent_, true)) return;
  }
  // Sent without waiting for the answer: a close runs on any thread, the
  // main one among them.
  if (!proc_->conn->Ended()) {
    proc_->conn->Relay({{"id", 0}, {"method", "Target.closeTarget"}, {"params", {{"targetId", target_}}}},
                       [](std::string) {});
  }
  {
    std::lock_guard lock(proc_->mu);
    proc_->by_session.erase(engine_session_);
  }
  ended();
}

Engine::Engine(Options opts) : opts_(std::move(opts)) {
  auto cache = opts_.cache;
  // The pool calls the lambda to get a project's profile folder. It has its own copy of the cache
  // path and does not depend on the Engine's members.
  pool_ = std::make_unique<chrome::Pool>(
      Context::Background(), chrome::Installation(cache),
      [cache](const std::string& project) { return profile_folder(cache, project); }, opts_.pool);
}

Engine::~Engine() { close(); }

pid_t Engine::pid(const std::string& project_id) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(project_id);
  if (it == procs_.end() || !it->second || it->second->ended()) return -1;
  return it->second->handle.Pid();
}

// Returns the project's live, fully set-up process, starting one if needed. mu_ is not held while
// the pool opens the browser or the DevTools calls run, so both closed_ and the table are checked
// again after each of these stretches.
Result<std::shared_ptr<Process>> Engine::process(const Context& ctx, const std::string& project_id) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(Error(ErrEngineClosed));
    auto it = procs_.find(project_id);
    if (it != procs_.end() && it->second && !it->second->ended() && !it->second->conn->Ended()) return it->second;
  }
  // The pool serialises starts of one project; a second caller gets the same
  // process, and the table keeps the first set-up.
  auto h = pool_->Open(ctx, project_id);
  if (!h) return fail(h.error().wrap("guest browser"));
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(Error(ErrEngineClosed));
    auto it = procs_.find(project_id);
    if (it != procs_.end() && it->second && it->second->handle.Pid() == h->Pid() && !it->second->ended()) {
      return it->second;
    }
  }
  auto proc = std::make_shared<Process>(std::move(*h));
  proc->page_allowed = opts_.page_allowed;
  // The tap has to be listening before auto-attach is switched on below, because Chromium at once
  // reports the targets that already exist, and those events would be lost.
  proc->start();
  auto& conn = *proc->conn;
  auto version = conn.Call(step(ctx), "Browser.getVersion");
  if (!version) return fail(version.error().wrap("guest browser"));
  proc->user_agent = without_headless(cdp::String(*version, "userAgent"));
  if (auto r = conn.Call(step(ctx), "Browser.setDownloadBehavior", {{"behavior", "deny"}}); !r) {
    return fail(r.error().wrap("guest browser: downloads"));
  }
  for (auto name : kPermissions) {
    (void)conn.Call(step(ctx), "Browser.setPermission",
                    {{"permission", {{"name", std::string(name)}}}, {"setting", "denied"}});
  }
  if (auto r = conn.Call(step(ctx), "Fetch.enable",
                         {{"patterns", json::Value::array({{{"resourceType", "Document"}, {"requestStage", "Request"}}})}});
      !r) {
    return fail(r.error().wrap("guest browser: requests"));
  }
  // Comes last in the set-up: from here on new targets start paused and are reported, and by then
  // downloads, permissions and document requests are already under control.
  if (auto r = conn.Call(step(ctx), "Target.setAutoAttach",
                         {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}});
      !r) {
    return fail(r.error().wrap("guest browser: auto-attach"));
  }
  std::lock_guard lock(mu_);
  if (closed_) return fail(Error(ErrEngineClosed));
  auto& slot = procs_[project_id];
  // Two callers may both have set up the same browser, recognised by its pid. The first one stored
  // wins, so all guests share one Process, and the other is dropped on return. An ended entry is
  // replaced.
  if (slot && slot->handle.Pid() == proc->handle.Pid() && !slot->ended()) return slot;
  slot = proc;
  return proc;
}

Result<std::shared_ptr<Guest>> Engine::open(const Context& ctx, const std::string& project_id) {
  auto got = process(ctx, project_id);
  if (!got) return fail(got.error());
  auto proc = *got;
  auto& conn = *proc->conn;
  {
    std::lock_guard lock(proc->mu);
    // Has to come before createTarget: the attach event may overtake the reply, and this count is
    // what makes the process's thread wait for the reply instead of closing the page as a popup.
    ++proc->creating;
  }
  auto created = conn.Call(step(ctx), "Target.createTarget",
                           {{"url", std::string(kInitialPage)},
                            {"newWindow", true},
                            {"width", kPageWidth},
                            {"height", kPageHeight}});
  std::string target = created ? cdp::String(*created, "targetId") : std::string();
  {
    std::lock_guard lock(proc->mu);
    --proc->creating;
    if (!target.empty()) proc->ours.insert(target);
  }
  proc->cv.notify_all();
  if (!created) return fail(created.error().wrap("guest page"));
  if (target.empty()) return fail(Error("guest page: no target id"));

  auto guest = std::make_shared<Guest>(proc, target);
  {
    std::unique_lock lock(proc->mu);
    const bool seen = proc->cv.wait_for(lock, kStepLimit, [&] {
      return proc->link_ended || proc->engine_session_of.contains(target);
    });
    // The wait also ends when the browser is lost, so the session entry itself is checked again.
    // The lock is released first because Guest::close takes the same mutex.
    if (!seen || !proc->engine_session_of.contains(target)) {
      lock.unlock();
      guest->close();
      return fail(Error("guest page: never attached").wrap("guest page"));
    }
    guest->engine_session_ = proc->engine_session_of[target];
    // From here the process's thread can find the guest and deliver its events. It is entered
    // before Page.enable is sent, so none of the page's navigation events can come too early for
    // it.
    proc->by_session[guest->engine_session_] = guest;
  }
  const std::string& s = guest->engine_session_;
  auto fail_open = [&](const Error& e) -> Result<std::shared_ptr<Guest>> {
    guest->close();
    return fail(e.wrap("guest page"));
  };
  // Set up while the page is paused, so its first document already meets
  // the request checks and its script world.
  for (auto [method, params] : std::initializer_list<std::pair<std::string_view, json::Value>>{
           {"Page.enable", json::Value::object()},
           {"Fetch.enable", {{"patterns", json::Value::array({{{"resourceType", "Document"}, {"requestStage", "Request"}}})}}},
           {"Page.addScriptToEvaluateOnNewDocument", {{"source", ""}, {"worldName", std::string(kWorldName)}}},
           {"Emulation.setUserAgentOverride", {{"userAgent", proc->user_agent}}},
           {"Runtime.runIfWaitingForDebugger", json::Value::object()},
       }) {
    // The steps run in the listed order and the one that releases the page is last. If any fails,
    // the target is closed, so no half-prepared page is left behind.
    if (auto r = conn.Call(step(ctx), method, params, s); !r) return fail_open(r.error());
  }
  // The initial page may have been shown before Page.enable: its frame is
  // read once, unless an event told of it already.
  if (auto tree = conn.Call(step(ctx), "Page.getFrameTree", json::Value::object(), s); tree) {
    const auto& frame = tree->contains("frameTree") ? (*tree)["frameTree"] : json::Value::object();
    const auto& main = frame.contains("frame") ? frame["frame"] : json::Value::object();
    std::lock_guard lock(guest->mu_);
    if (guest->state_.url.empty()) guest->state_.url = cdp::String(main, "url") + cdp::String(main, "urlFragment");
  }
  // A session of its own for the server: DevTools keeps enabled domains per session, so what the
  // server switches on or off does not disturb the engine's request checks.
  auto attached = conn.Call(step(ctx), "Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  if (!attached) return fail_open(attached.error());
  guest->server_session_ = cdp::String(*attached, "sessionId");
  if (guest->server_session_.empty()) return fail_open(Error("no server session"));
  auto window = conn.Call(step(ctx), "Browser.getWindowForTarget", {{"targetId", target}});
  if (!window) return fail_open(window.error());
  // Counts up from 1 across all projects of this engine, which leaves 0 for a guest whose opening
  // has not finished.
  guest->number_ = ++numbers_;
  {
    std::lock_guard lock(guest->mu_);
    if (window->contains("windowId") && (*window)["windowId"].is_number_integer()) {
      guest->state_.window = (*window)["windowId"].get<int>();
    }
    // The page may have crashed or closed during set-up, in which case ended() has already run and
    // `attached` must stay false.
    guest->state_.attached = !guest->state_.ended;
  }
  return guest;
}

// The table is emptied under the lock, but the pool and guests are ended outside it, since guest
// callbacks may call back into the Engine, for instance pid(). An open() still under way meets
// closed_ at its next check in process() and fails.
void Engine::close() {
  std::map<std::string, std::shared_ptr<Process>> procs;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    procs.swap(procs_);
  }
  pool_->Close();
  for (auto& [project, proc] : procs) proc->end_all();
}

}  // namespace morvalix::desktop::native_browser::engine
