// browser: the tab service. It keeps every tab the server drives (a target in
// a browser process the opener gives, or a guest page of the desktop while
// one is linked, with its page client), hands agents a
// view bound to one caller (Agent), runs one operation per tab at a time,
// moves a tab's lease to the run that drives it, and reports changes through
// Emit ("browser.tabs_changed", "browser.driver", "browser.action").
// Locks: Service::mu_ guards the tab table and every tab record; a tab's
// guard (Tab::busy, waited for on Tab::cv with mu_) serialises its page
// operations. Page clients are never destroyed under mu_: their event
// threads call back into the service. Threads: any caller; the page clients'
// event threads report crashes and the user taking a guest over.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/chromium/cdp.h"
#include "common/chromium/chrome.h"
#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/attachments/attachments.h"
#include "server/internal/browser/model/model.h"
#include "server/internal/browser/nativehost/nativehost.h"
#include "server/internal/browser/page/page.h"

namespace morvalix::browser {

inline constexpr Sentinel ErrClosed{"browser service closed"};
// The user drives the tab: agents wait for the hand-back.
inline constexpr Sentinel ErrUserControl{"browser_user_control"};

inline constexpr int kViewportMin = 320;
inline constexpr int kViewportMax = 2560;
inline constexpr double kScaleMin = 1;
inline constexpr double kScaleMax = 3;
inline constexpr int kWaitMaxMs = 30000;
inline constexpr auto kWaitLimit = std::chrono::seconds(30);
inline constexpr auto kWaitPoll = std::chrono::milliseconds(100);

inline constexpr std::string_view kTabsChanged = "browser.tabs_changed";
inline constexpr std::string_view kDriverChanged = "browser.driver";
inline constexpr std::string_view kActionDone = "browser.action";

// The test status of a tab a DevTools session's client made.
inline constexpr std::string_view kTestRunning = "running";
inline constexpr std::string_view kTestPassed = "passed";
inline constexpr std::string_view kTestFailed = "failed";

// How long the end of a browser session is waited for (EndSession).
inline constexpr auto kSessionEndLimit = std::chrono::seconds(15);

// Challenge frames of the common human-check services.
inline const std::vector<std::string> kHumanCheckHosts{"challenges.cloudflare.com", "hcaptcha.com",
                                                       "newassets.hcaptcha.com", "www.recaptcha.net"};

// A browser process a tab lives in; dropping it gives the process back.
class Link {
 public:
  virtual ~Link() = default;
  virtual std::shared_ptr<chromium::cdp::Connection> Conn() = 0;
};

// Opens a link to a browser for the project's tabs.
using Opener = std::function<Result<std::unique_ptr<Link>>(const Context&, const std::string& project_id)>;

// The project's process of the pool.
Opener PoolOpener(chromium::chrome::Pool& pool);

// Opens a guest page of the project in the desktop;
// nativehost::ErrHostDisconnected while no desktop is linked.
using GuestOpener = std::function<Result<std::shared_ptr<page::Guest>>(const Context&, const std::string& project_id)>;
GuestOpener NativeOpener(std::shared_ptr<nativehost::Service> host);

// The pool's profile folders: "profiles/<project id>" under `root`, 0700 and
// never reached through a link. A project id outside [A-Za-z0-9_-]{1,100}
// is model::ErrInvalidRequest, before anything is made.
chromium::chrome::ProfileRule ProjectProfiles(std::filesystem::path root);

// An event's value: its JSON, and the action record when it is one.
struct Payload {
  std::string json;
  const model::Action* action = nullptr;
};

// A saved capture: the reference when the upload succeeded, and the error of
// whichever step failed (a reference may come with an error).
struct Saved {
  std::optional<attachments::AttachmentRef> ref;
  std::optional<Error> err;
};

struct Options {
  // Keeps an agent's screenshot as an attachment of its thread; none keeps nothing.
  std::function<Saved(const Context&, const model::Actor&, const std::string& jpeg)> Save;
  Opener Open;
  // Tried before Open for agents' tabs: while a desktop is linked they open
  // as its guests, else through Open.
  GuestOpener Guest;
  std::function<void(std::string_view type, const Payload&)> Emit;
  // What the tabs of Open are attached as.
  std::string OpenContext = "profile";
  std::vector<std::string> HumanCheckHosts = kHumanCheckHosts;
  bool Screencast = true;
  std::function<std::string()> NewID;
  std::function<timefmt::Time()> Now;
};

struct Navigation {
  std::string URL;
  std::string Action;  // "reload", "back", "forward"; empty with a URL
};

struct Viewport {
  int Width = 0;
  int Height = 0;
  bool Mobile = false;
  double DeviceScaleFactor = 1;
};

struct WaitFor {
  std::string Text;
  std::string Ref;
  std::string URL;
  int Ms = 0;
};

struct Shot {
  std::string jpeg;
  std::optional<attachments::AttachmentRef> ref;
  std::optional<Error> save_error;
};

// Ends a browser session through `end` (the sessions service's EndSession)
// on a task of its own and waits for it at most `limit`: past that the
// warning "browser cleanup timed out" is logged and no references come back
// while the end goes on.
using SessionEnd = std::function<std::vector<attachments::AttachmentRef>(const std::string& id, bool failed)>;
std::vector<attachments::AttachmentRef> EndSession(SessionEnd end, const std::string& id, bool failed,
                                                   std::chrono::milliseconds limit = kSessionEndLimit);

class Service;

// The browser of one caller: every operation checks that its actor may use
// the tab (its run's own tabs, or tabs shared with its thread).
class Agent {
 public:
  Agent(std::shared_ptr<Service> svc, model::Actor actor, Opener opener, std::string context, bool guests = false);

  std::vector<model::Tab> Tabs();
  Result<model::Tab> Open(const Context& ctx, const std::string& url);
  Result<void> Navigate(const Context& ctx, const std::string& tab, const Navigation& n);
  Result<void> Click(const Context& ctx, const std::string& tab, const page::Click& c);
  Result<model::Intent> Detect(const Context& ctx, const std::string& tab, const std::string& ref);
  Result<model::Intent> DetectClick(const Context& ctx, const std::string& tab, double x, double y);
  Result<void> Type(const Context& ctx, const std::string& tab, const page::Typing& t);
  Result<void> Press(const Context& ctx, const std::string& tab, const std::string& key);
  Result<void> Select(const Context& ctx, const std::string& tab, const page::Selection& s);
  Result<std::string> Snapshot(const Context& ctx, const std::string& tab, const page::SnapshotOptions& o);
  Result<Shot> Screenshot(const Context& ctx, const std::string& tab, const page::ShotOptions& o);
  Result<std::vector<page::ConsoleEntry>> Console(const Context& ctx, const std::string& tab, const std::string& level,
                                                  const std::string& grep);
  Result<void> Wait(const Context& ctx, const std::string& tab, const WaitFor& w);
  Result<std::vector<model::Intent>> Effects(const std::string& tab);
  Result<void> Viewport(const Context& ctx, const std::string& tab, const browser::Viewport& v);
  // True once after the user had control of one of the run's tabs and
  // handed it back; reading it clears it.
  bool PageChanged();
  // Runs `fn` with the tab's page client as the operation `action`.
  Result<void> WithPage(const Context& ctx, const std::string& tab, const std::string& action,
                        const std::function<Result<void>(const Context&, page::Client&)>& fn);

 private:
  std::shared_ptr<Service> svc_;
  model::Actor actor_;
  Opener opener_;
  std::string context_;
  bool guests_ = false;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(Options opts);
  explicit Service(Options opts);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  Agent ForAgent(const model::Actor& actor);
  // New tabs are opened through `opener` and attached as "profile".
  Agent ForAgentUsing(const model::Actor& actor, Opener opener);
  // Lets the runs of a thread use a tab.
  Result<void> Share(const std::string& tab, const std::string& thread_id);
  // Takes a page target that a DevTools session's own client made as a tab
  // of the actor's run, attached as `context`: `page` is this side's own
  // attachment to it on `conn`. Its test status stays "running" until EndRun.
  Result<model::Tab> Adopt(const Context& ctx, const model::Actor& actor, std::shared_ptr<chromium::cdp::Connection> conn,
                           chromium::cdp::Page page, const std::string& context);
  // The end of a run's browser, before its process goes: the run's test tabs
  // finish as "failed" or "passed" and stay listed with their pages let go,
  // its other tabs close. Returns the newest picture of the run's tabs (with
  // `failed`, one taken now when none came), "" when there is none.
  std::string EndRun(const std::string& run_id, bool failed);
  // Hands a guest tab between agent and user ("take", "hand_back", "stop");
  // the tab record after. A pooled tab is model::ErrInvalidRequest.
  Result<model::Tab> Control(const Context& ctx, const std::string& tab, const std::string& action);
  // Reads and clears whether the user had one of the run's tabs and handed it back.
  bool PageChanged(const std::string& run_id);
  // Closes the tabs of a terminal's run.
  void CloseTerminalRun(const std::string& run_id);
  // Closes every tab; later opens fail. Idempotent.
  void Close();

 private:
  friend class Agent;
  struct Tab;

  Result<model::Tab> open(const Context& ctx, const model::Actor& actor, const Opener& opener,
                          const std::string& context, const std::string& url, bool guests);
  void user_took(const std::string& tab);
  void emit_driver(const std::string& tab, const std::string& project, const model::Driver& d);
  Result<void> run(const Context& ctx, const model::Actor& actor, const std::string& tab, const std::string& action,
                   const std::function<Result<void>(const Context&, page::Client&)>& fn);
  Result<std::shared_ptr<Tab>> usable(const model::Actor& actor, const std::string& tab);
  std::vector<model::Tab> tabs_of(const model::Actor& actor);
  Result<std::vector<model::Intent>> effects(const model::Actor& actor, const std::string& tab);
  void chose_viewport(const std::string& tab);
  void refresh(const Context& ctx, Tab& t, bool announce);
  void close_tabs(const std::vector<std::shared_ptr<Tab>>& tabs);
  void crashed(const std::string& tab);
  void navigated(Tab& t, const std::string& url, bool same_document);
  void announce(const std::string& project_id);
  void record(const model::Actor& actor, const std::string& tab, const std::string& action, const std::string& url,
              const Result<void>& outcome);
  void emit(std::string_view type, const Payload& p);
  timefmt::Time now() const;

  Options opts_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Tab>> tabs_;  // in the order they were opened
  std::set<std::string, std::less<>> page_changed_;  // runs whose tab the user handed back
};

}  // namespace morvalix::browser
