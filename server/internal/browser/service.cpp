/*
 * Keeps the browser tabs that agent runs open, adopt and drive, and reports their changes as
 * events. A tab gets its page client from a desktop guest or from a browser link and joins tabs_;
 * tool actions then go through run, which checks access, claims the tab's busy flag, works on the
 * page and copies its address and title into the record. mu_ guards the records, flags and
 * page_changed_, and is released before navigation, events and closing because page callbacks take
 * it too. EndRun, CloseTerminalRun and Close first mark or collect their tabs, then wait until
 * busy clears before the page client is taken away.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "common/fs/fs.h"
#include "common/ids/ids.h"
#include "common/log/log.h"
#include "server/internal/browser/browser.h"

namespace morvalix::browser {

namespace {

using namespace std::chrono_literals;

// Closing a tab's target needs no more than this; a stuck browser is left to
// the pool.
constexpr auto kCloseLimit = 5s;

class PoolLink final : public Link {
 public:
  // The link owns the handle, so the browser stays held for as long as the tab keeps its link.
  explicit PoolLink(chromium::chrome::Handle h) : h_(std::move(h)) {}
  std::shared_ptr<chromium::cdp::Connection> Conn() override { return h_.SharedConn(); }

 private:
  chromium::chrome::Handle h_;
};

constexpr std::size_t kMaxProjectID = 100;

// A project id becomes a folder name: nothing that could leave the folder.
bool valid_project(const std::string& id) {
  // An empty id would name the profiles folder itself. The limit is inclusive: 100 bytes pass, 101
  // fail.
  if (id.empty() || id.size() > kMaxProjectID) return false;
  // With no dot and no slash among the allowed characters, ids such as ".." or "a/b" are refused.
  // Bytes above 127 match no range.
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// "profiles/<project>" under the root, 0700, never reached through a link.
Result<std::filesystem::path> profile_dir(const std::filesystem::path& root, const std::string& project) {
  const auto profiles = root / "profiles";
  if (auto r = fs::mkdir_all(profiles, 0700); !r) return fail(r.error().wrap("browser profile"));
  // O_NOFOLLOW makes this fail if "profiles" itself is a link. The steps below work from this
  // descriptor, so replacing the path afterwards cannot redirect them.
  fs::Fd dir(::open(profiles.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir) return fail(errno_error("browser profile: open " + profiles.string(), errno));
  // EEXIST is the normal case from a project's second use on, since its profile is kept.
  if (::mkdirat(dir.get(), project.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errno_error("browser profile: mkdir " + project, errno));
  }
  // The name may have existed already as a file or a link; opening it as a directory beneath the
  // parent rejects those.
  auto opened = fs::open_beneath(dir.get(), project, O_DIRECTORY | O_RDONLY);
  if (!opened) return fail(opened.error().wrap("browser profile"));
  // The mode given to mkdirat is cut by the umask and does not apply to a folder that was already
  // there, so it is set again on the opened folder.
  if (::fchmod(opened->get(), 0700) != 0) return fail(errno_error("browser profile: chmod " + project, errno));
  return profiles / project;
}

// A tab in a browser someone else keeps (a DevTools session's process).
class SharedLink final : public Link {
 public:
  explicit SharedLink(std::shared_ptr<chromium::cdp::Connection> c) : c_(std::move(c)) {}
  std::shared_ptr<chromium::cdp::Connection> Conn() override { return c_; }

 private:
  // One reference among several: dropping the link lets go of this reference and sends nothing to
  // the browser.
  std::shared_ptr<chromium::cdp::Connection> c_;
};

// The picture saved when a session fails and no screencast frame came.
constexpr auto kFinalShotLimit = 5s;

// What a guest is prepared for: a navigation, a change of its layout, or
// the tool's own action.
std::string admission_action(const std::string& action) {
  // For example "back" becomes "navigate" and "viewport" becomes "layout", while "screenshot"
  // passes through unchanged.
  if (action == "navigate" || action == "reload" || action == "back" || action == "forward") return "navigate";
  if (action == "viewport") return "layout";
  return action;
}

}  // namespace

// Runs the end on its own thread and waits at most limit for its references. A timeout returns an
// empty list, the same as an end that saved nothing; only the log tells them apart.
std::vector<attachments::AttachmentRef> EndSession(SessionEnd end, const std::string& id, bool failed,
                                                   std::chrono::milliseconds limit) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    // Unset means still running; a set but empty list means the end finished with nothing to
    // return.
    std::optional<std::vector<attachments::AttachmentRef>> refs;
  };
  // Shared by both sides because either may finish last: after a timeout the thread still writes
  // here when this function has already returned.
  auto out = std::make_shared<Outcome>();
  // Detached: a stuck end goes on after the wait gives up, holding only what
  // it shares. It cannot outlive what the end uses: the sessions service's
  // Close waits for every end under way, and the server closes that service
  // before the stores a failure picture is saved into.
  std::thread([out, end = std::move(end), id, failed] {
    // Called without the lock, which is taken only to store the result. Holding it here would keep
    // the waiter from returning at its limit.
    auto refs = end(id, failed);
    std::lock_guard lock(out->mu);
    out->refs = std::move(refs);
    out->cv.notify_all();
  }).detach();
  std::unique_lock lock(out->mu);
  // The predicate is tested before the first wait, so a result stored earlier is not missed and a
  // spurious wakeup does not end the wait.
  if (!out->cv.wait_for(lock, limit, [&] { return out->refs.has_value(); })) {
    log::warn("browser cleanup timed out", {{"session", id}});
    return {};
  }
  return std::move(*out->refs);
}

// One tab with its record and whatever keeps its page reachable. Callers hold it by shared
// pointer, so it can outlive its place in tabs_; after any wait they must look at closed and
// client again.
struct Service::Tab {
  model::Tab rec;
  std::string run;  // the run that opened it
  bool closed = false;
  bool busy = false;  // an operation runs; guarded by mu_
  // Waited on with mu_ and notified whenever busy is cleared.
  std::condition_variable cv;
  bool viewport_chosen = false;
  // A guest's user took it over since it was handed back, and from which run.
  bool user_touched = false;
  // Empty when no take-over is pending; Control then falls back to the run that opened the tab.
  std::string user_from;
  std::uint64_t moves = 0;  // main-frame navigations seen; guarded by mu_
  // Declared after the link: destroyed first, its event thread uses the link.
  std::unique_ptr<Link> link;
  // Shared because Control copies it under mu_ and calls it after letting go, while close_tabs may
  // clear this member.
  std::shared_ptr<page::Guest> guest;  // a desktop's guest; none in the pool
  std::unique_ptr<page::Client> client;
};

// The opener shares ownership of the host, which therefore lives at least as long as the opener.
GuestOpener NativeOpener(std::shared_ptr<nativehost::Service> host) {
  return [host = std::move(host)](const Context& ctx, const std::string& project) {
    return page::Guest::Open(ctx, *host, project);
  };
}

// The pool is captured by reference, so it must outlive the opener and every copy of it.
Opener PoolOpener(chromium::chrome::Pool& pool) {
  return [&pool](const Context& ctx, const std::string& project) -> Result<std::unique_ptr<Link>> {
    auto h = pool.Open(ctx, project);
    if (!h) return fail(h.error());
    return std::make_unique<PoolLink>(std::move(*h));
  };
}

chromium::chrome::ProfileRule ProjectProfiles(std::filesystem::path root) {
  return [root = std::move(root)](const std::string& project) -> Result<std::filesystem::path> {
    // The check comes before any path is built, as the id is used as a folder name in profile_dir.
    if (!valid_project(project)) return fail(Error(model::ErrInvalidRequest).wrap("browser pool: project id"));
    return profile_dir(root, project);
  };
}

// The service must be owned by a shared pointer: the agents take shared_from_this, and the page
// callbacks hold a weak pointer that would otherwise never lock.
std::shared_ptr<Service> Service::New(Options opts) { return std::make_shared<Service>(std::move(opts)); }

Service::Service(Options opts) : opts_(std::move(opts)) {
  // Filled in once so that later calls need no check. Emit and Guest may stay empty and are tested
  // where they are used.
  if (!opts_.NewID) opts_.NewID = ids::newID;
  if (!opts_.Now) opts_.Now = timefmt::now;
}

// Close does nothing the second time, so an explicit call before destruction is fine. The weak
// pointers in the page callbacks no longer lock by now, and late events are dropped.
Service::~Service() { Close(); }

timefmt::Time Service::now() const { return opts_.Now(); }

Agent Service::ForAgent(const model::Actor& actor) {
  return Agent(shared_from_this(), actor, opts_.Open, opts_.OpenContext, true);
}

// Takes the caller's opener in place of the configured one, with "profile" as the context name.
Agent Service::ForAgentUsing(const model::Actor& actor, Opener opener) {
  return Agent(shared_from_this(), actor, std::move(opener), "profile");
}

void Service::emit(std::string_view type, const Payload& p) {
  if (opts_.Emit) opts_.Emit(type, p);
}

// Sends the project's whole list of open tabs, not a difference. It locks mu_, which is not
// recursive, so callers must have released it.
void Service::announce(const std::string& project_id) {
  json::Writer w;
  w.begin_object().member("project_id", project_id).key("tabs").begin_array();
  {
    std::lock_guard lock(mu_);
    for (const auto& t : tabs_) {
      if (t->rec.project_id == project_id && !t->closed) model::write_json(w, t->rec);
    }
  }
  w.end_array().end_object();
  // Emitted after the lock is gone, so a handler may call back into the service.
  emit(kTabsChanged, Payload{w.take()});
}

void Service::record(const model::Actor& actor, const std::string& tab, const std::string& action,
                     const std::string& url, const Result<void>& outcome) {
  model::Action a;
  a.tab_id = tab;
  a.project_id = actor.ProjectID;
  a.run_id = actor.RunID;
  a.thread_id = actor.Owner.thread_id;
  a.ephemeral = actor.Ephemeral;
  a.action = action;
  a.url = url;
  // An empty error in the record means the action succeeded.
  if (!outcome) a.error = outcome.error().message();
  a.at = now();
  // The payload carries a pointer to the local record, valid only during this call; a handler that
  // needs it longer must copy it.
  emit(kActionDone, Payload{model::encode(a), &a});
}

void Service::crashed(const std::string& id) {
  std::string project;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const auto& t) { return t->rec.id == id; });
    // A repeated report for the same tab stops here, so the crash is logged and announced once.
    if (it == tabs_.end() || (*it)->closed || (*it)->rec.crashed) return;
    (*it)->rec.crashed = true;
    (*it)->rec.loading = false;
    project = (*it)->rec.project_id;
  }
  log::warn("browser tab crashed", {{"tab", id}});
  announce(project);
}

void Service::emit_driver(const std::string& tab, const std::string& project, const model::Driver& d) {
  json::Writer w;
  w.begin_object().member("tab_id", tab).member("project_id", project).key("driver");
  model::write_json(w, d);
  w.end_object();
  emit(kDriverChanged, Payload{w.take()});
}

// The user touched a guest: it is theirs until it is handed back.
void Service::user_took(const std::string& id) {
  std::string project;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const auto& t) { return t->rec.id == id; });
    if (it == tabs_.end() || (*it)->closed) return;
    auto& t = **it;
    // Set even if the user already drives, because this input can change the page and the next
    // hand-back has to report it.
    t.user_touched = true;
    // Keeps user_from from being overwritten. If run A opened the tab and run B drove it, the
    // first touch stores B; a second would find the driver's run id empty and store A.
    if (t.rec.driver.kind == "user") return;
    t.user_from = t.rec.driver.run_id.empty() ? t.run : t.rec.driver.run_id;
    t.rec.driver = model::Driver{.kind = "user"};
    project = t.rec.project_id;
  }
  emit_driver(id, project, model::Driver{.kind = "user"});
  announce(project);
}

// Passes the user's choice to the desktop guest first and changes the record only if the guest
// accepts it. Events go out only when the driver really changes.
Result<model::Tab> Service::Control(const Context& ctx, const std::string& id, const std::string& action) {
  std::shared_ptr<Tab> t;
  std::shared_ptr<page::Guest> guest;  // a close may take the tab's own meanwhile
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const auto& x) { return x->rec.id == id && !x->closed; });
    if (it == tabs_.end()) return fail(Error(model::ErrNotFound));
    t = *it;
    guest = t->guest;
    if (!guest) return fail(Error(model::ErrInvalidRequest).with_message("invalid_request: not a desktop tab"));
  }
  if (action != "take" && action != "hand_back" && action != "stop") {
    return fail(Error(model::ErrInvalidRequest).with_message("invalid_request: unknown control action"));
  }
  // Called without mu_, since the guest's input callback ends in user_took, which locks it.
  if (auto r = guest->Control(ctx, action); !r) return fail(r.error());
  model::Tab rec;
  bool moved = false;
  {
    std::lock_guard lock(mu_);
    if (action == "hand_back") {
      // The run that lost the tab gets it back, not necessarily the one that opened it.
      const std::string run = t->user_from.empty() ? t->run : t->user_from;
      if (t->rec.driver.kind != "agent") {
        t->rec.driver = model::Driver{.kind = "agent", .run_id = run, .worker_id = t->rec.owner.worker_id};
        moved = true;
      }
      // The page may be anything now: the run is told once, with its next result.
      if (t->user_touched) page_changed_.insert(run);
      // Cleared so that a second hand-back without new input does not mark the page as changed
      // again.
      t->user_touched = false;
      t->user_from.clear();
    } else if (t->rec.driver.kind != "user") {
      // Both "take" and "stop" arrive here. user_touched stays as it is, so a take followed by a
      // hand-back with no input between them reports no page change.
      t->user_from = t->rec.driver.run_id.empty() ? t->run : t->rec.driver.run_id;
      t->rec.driver = model::Driver{.kind = "user"};
      moved = true;
    }
    rec = t->rec;
  }
  if (moved) {
    emit_driver(id, rec.project_id, rec.driver);
    announce(rec.project_id);
  }
  return rec;
}

bool Service::PageChanged(const std::string& run_id) {
  std::lock_guard lock(mu_);
  // Reading uses up the mark: the first call after a hand-back returns true, the next one false.
  return page_changed_.erase(run_id) > 0;
}

// The record follows the page wherever it goes, also when no tool moved it
// (the page itself, a DevTools client of the run): the tab lists would
// otherwise keep the address the tab had when it was last used.
void Service::navigated(Tab& t, const std::string& url, bool same_document) {
  std::string project;
  {
    std::lock_guard lock(mu_);
    // An operation under way reads the page when it ends and announces that.
    if (t.closed || t.busy) return;
    // Counted before the address is compared, so refresh notices a reload of the same address too.
    ++t.moves;
    if (t.rec.url == url) return;
    t.rec.url = url;
    // A new document's title is not known yet; the old one is not its.
    if (!same_document) t.rec.title.clear();
    // In Adopt the callback can arrive before the tab is in tabs_. The record is then updated but
    // not announced, as no list shows the tab yet.
    if (std::ranges::find_if(tabs_, [&](const auto& x) { return x.get() == &t; }) == tabs_.end()) return;
    project = t.rec.project_id;
  }
  announce(project);
}

// Finds an open tab the actor may use: one its own run opened, or one shared with its thread, in
// both cases within its project. The answer holds only while mu_ is held, so run checks the tab's
// state again.
Result<std::shared_ptr<Service::Tab>> Service::usable(const model::Actor& actor, const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const auto& t) { return t->rec.id == id && !t->closed; });
  if (it == tabs_.end()) return fail(Error(model::ErrNotFound));
  const auto& t = **it;
  // The empty test matters: an actor without a run must not match by comparing empty ids.
  const bool own = !actor.RunID.empty() && t.run == actor.RunID;
  const bool shared = !actor.Owner.thread_id.empty() &&
                      std::ranges::find(t.rec.shared_with, actor.Owner.thread_id) != t.rec.shared_with.end();
  if (t.rec.project_id != actor.ProjectID || !(own || shared)) return fail(Error(model::ErrNotOwner));
  return *it;
}

std::vector<model::Tab> Service::tabs_of(const model::Actor& actor) {
  std::vector<model::Tab> out;
  std::lock_guard lock(mu_);
  for (const auto& t : tabs_) {
    // Access follows the same rule as usable, and the two must stay in step. Finished test tabs
    // are listed too, since they are not marked closed.
    if (t->closed || t->rec.project_id != actor.ProjectID) continue;
    const bool own = !actor.RunID.empty() && t->run == actor.RunID;
    const bool shared = !actor.Owner.thread_id.empty() &&
                        std::ranges::find(t->rec.shared_with, actor.Owner.thread_id) != t->rec.shared_with.end();
    if (own || shared) out.push_back(t->rec);
  }
  return out;
}

Result<std::vector<model::Intent>> Service::effects(const model::Actor& actor, const std::string& id) {
  auto t = usable(actor, id);
  if (!t) return fail(t.error());
  std::lock_guard lock(mu_);
  if (!(*t)->client) return fail(Error(model::ErrNotFound));
  // Read under mu_, so that EndRun or close_tabs cannot move the client away during the call.
  return (*t)->client->Effects();
}

void Service::chose_viewport(const std::string& id) {
  std::lock_guard lock(mu_);
  for (auto& t : tabs_) {
    if (t->rec.id == id) t->viewport_chosen = true;
  }
}

// Reads the page's address and title into the record; announces a change.
void Service::refresh(const Context& ctx, Tab& t, bool announce_change) {
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(mu_);
    // Remembered before the page is asked. If the count was 3 here and a move to another address
    // made it 4 meanwhile, the older answer is dropped below.
    seen = t.moves;
  }
  auto loc = t.client->Location(ctx);
  // When the page does not answer, the record keeps its last known address and title.
  if (!loc) return;
  bool changed = false;
  std::string project;
  {
    std::lock_guard lock(mu_);
    // A navigation seen while the history was read may be newer than it.
    if (t.moves != seen && t.rec.url != loc->first) return;
    changed = t.rec.url != loc->first || t.rec.title != loc->second;
    t.rec.url = loc->first;
    t.rec.title = loc->second;
    project = t.rec.project_id;
  }
  if (changed && announce_change) announce(project);
}

// Carries out one action on a tab: claim it, let a desktop guest admit the action, call fn,
// refresh the record, release and record the outcome. Refusals before the claim return without an
// action record.
Result<void> Service::run(const Context& ctx, const model::Actor& actor, const std::string& id,
                          const std::string& action, const std::function<Result<void>(const Context&, page::Client&)>& fn) {
  auto found = usable(actor, id);
  if (!found) return fail(found.error());
  auto t = *found;
  std::optional<model::Driver> moved;
  {
    std::unique_lock lock(mu_);
    // One operation per tab: wait for the one before, within the context.
    while (t->busy) {
      if (auto e = ctx.err()) return fail(*e);
      // Ending the context does not notify cv, so the wait wakes at least every 50 ms to look.
      // With a deadline 20 ms away it wakes after 20 ms.
      auto until = std::chrono::steady_clock::now() + 50ms;
      if (auto d = ctx.deadline(); d && *d < until) until = *d;
      t->cv.wait_until(lock, until);
    }
    // A finished test tab keeps its record, not its page.
    if (t->closed || !t->client) return fail(Error(model::ErrNotFound));
    // These checks follow the wait because the operation before may have crashed, closed or lost
    // the tab.
    if (t->rec.crashed) return fail(Error(model::ErrCrashed));
    if (t->rec.driver.kind == "user") return fail(Error(ErrUserControl));
    t->busy = true;
    // The run that drives the tab now holds its lease.
    if (t->rec.driver.kind != "agent" || t->rec.driver.run_id != actor.RunID) {
      // The lease moves with use: when a thread that shares the tab acts on it, its run replaces
      // the earlier one as driver.
      t->rec.driver = model::Driver{.kind = "agent", .run_id = actor.RunID, .worker_id = actor.Owner.worker_id};
      moved = t->rec.driver;
    }
  }
  // Must run on every path once busy is set. A return added before the call would leave the tab
  // busy, and EndRun and Close would wait for it without limit.
  auto release = [&] {
    {
      std::lock_guard lock(mu_);
      t->busy = false;
    }
    t->cv.notify_all();
  };
  if (moved) emit_driver(id, t->rec.project_id, *moved);
  Context op = page::WithTab(ctx, id);
  Result<void> out;
  if (t->guest) {
    // The desktop admits the operation before it may change the page.
    op = nativehost::WithOperation(op, nativehost::Operation{actor.RunID, admission_action(action)});
    // A refused preparation sets out, so fn is skipped, but the outcome is still recorded below.
    if (auto p = t->client->Prepare(op); !p) out = fail(p.error());
  }
  if (out) out = fn(op, *t->client);
  // Failed actions refresh as well, since the page may have moved before the error. A crashed page
  // is not asked.
  if (out || !out.error().is(model::ErrCrashed)) refresh(ctx, *t, true);
  std::string url;
  {
    std::lock_guard lock(mu_);
    // Copied before the release, as the next operation may change the address at once.
    url = t->rec.url;
  }
  release();
  record(actor, id, action, url, out);
  // If the context ended and the page reported some other error, the caller gets the context's
  // error instead. The action record keeps the original one.
  if (!out && ctx.done() && !out.error().is(ErrCanceled) && !out.error().is(ErrDeadlineExceeded)) {
    return fail(*ctx.err());
  }
  return out;
}

// Opens a tab for the actor's run, on a desktop guest if there is one and otherwise through
// opener, and makes the first navigation while the tab is still marked busy.
Result<model::Tab> Service::open(const Context& ctx, const model::Actor& actor, const Opener& opener,
                                 const std::string& context, const std::string& url, bool guests) {
  if (actor.RunID.empty() || actor.Owner.thread_id.empty()) return fail(Error(model::ErrNotOwner));
  // An empty address is allowed and leaves the tab on its blank page.
  if (!url.empty() && !page::NavigableURL(url)) {
    return fail(Error(model::ErrInvalidRequest).with_message("invalid_request: not a web address"));
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(Error(ErrClosed));
  }
  auto t = std::make_shared<Tab>();
  t->rec.id = "tab_" + opts_.NewID();
  t->rec.project_id = actor.ProjectID;
  t->rec.owner = actor.Owner;
  t->rec.driver = model::Driver{.kind = "agent", .run_id = actor.RunID, .worker_id = actor.Owner.worker_id};
  t->rec.context = context;
  t->rec.created_at = now();
  t->rec.url = "about:blank";
  t->run = actor.RunID;
  page::Options po;
  po.Screencast = opts_.Screencast;
  po.HumanCheckHosts = opts_.HumanCheckHosts;
  // The callbacks hold the service weakly: a strong pointer would let a tab's client keep alive
  // the service that owns the tab.
  po.OnCrash = [w = weak_from_this(), id = t->rec.id] {
    if (auto s = w.lock()) s->crashed(id);
  };
  // The tab outlives its client's event thread, which calls this.
  po.OnNavigated = [w = weak_from_this(), tab = t.get()](const std::string& url, bool same_document) {
    if (auto s = w.lock()) s->navigated(*tab, url, same_document);
  };
  po.OnUserInput = [w = weak_from_this(), id = t->rec.id] {
    if (auto s = w.lock()) s->user_took(id);
  };
  if (guests && opts_.Guest) {
    auto g = opts_.Guest(ctx, actor.ProjectID);
    // No desktop: the pool, as if there were none (agents keep a browser).
    if (!g && !g.error().is(nativehost::ErrHostDisconnected)) return fail(g.error().wrap("open tab"));
    if (g) {
      auto client = page::Client::AttachGuest(ctx, *g, po);
      // The guest is not yet in the tab, so close_tabs would not reach it and it is closed here.
      if (!client) {
        (*g)->Close(ctx);
        return fail(client.error().wrap("open tab"));
      }
      t->rec.native_guest = (*g)->NativeGuest();
      t->guest = std::move(*g);
      t->client = std::move(*client);
    }
  }
  if (!t->client) {
    if (!opener) return fail(Error(model::ErrChromeMissing).wrap("open tab"));
    auto link = opener(ctx, actor.ProjectID);
    if (!link) return fail(link.error().wrap("open tab"));
    auto conn = (*link)->Conn();
    auto target = chromium::cdp::NewPage(ctx, *conn);
    if (!target) return fail(target.error().wrap("open tab"));
    auto client = page::Client::Attach(ctx, conn, *target, std::move(po));
    // No tab holds the new target yet, so it is closed by hand, on a fresh context because ctx may
    // already have ended.
    if (!client) {
      (void)conn->Call(Context::Background().with_timeout(kCloseLimit), "Target.closeTarget",
                       {{"targetId", target->target}});
      return fail(client.error().wrap("open tab"));
    }
    t->client = std::move(*client);
    t->link = std::move(*link);
  }
  t->busy = true;  // nobody else sees it before the first navigation ends
  {
    std::lock_guard lock(mu_);
    // Asked again in the same lock as the insertion: Close may have emptied tabs_ since the first
    // check, and a tab added now would never be closed.
    if (closed_) {
      t->closed = true;
    } else {
      tabs_.push_back(t);
    }
  }
  if (t->closed) {
    close_tabs({t});
    return fail(Error(ErrClosed));
  }

  Result<void> nav;
  if (!url.empty()) {
    Context op = page::WithTab(ctx, t->rec.id);
    // Authorization comes first, before the guest is prepared or the page moves. A refusal leaves
    // through the same cleanup as a failed navigation.
    nav = page::Authorize(op, model::Intent{.url = url});
    if (nav && t->guest) {
      op = nativehost::WithOperation(op, nativehost::Operation{actor.RunID, "navigate"});
      if (auto p = t->client->Prepare(op); !p) nav = fail(p.error());
    }
    if (nav) nav = t->client->Navigate(op, url);
  }
  // A human check is the one failure that keeps the tab, which is listed and recorded before the
  // error is returned. Other failures remove it.
  if (!nav && !nav.error().is(model::ErrHumanCheck)) {
    {
      std::lock_guard lock(mu_);
      std::erase(tabs_, t);
      t->closed = true;
    }
    close_tabs({t});
    {
      std::lock_guard lock(mu_);
      // Cleared only after close_tabs, so a Close waiting for this tab goes on once the page is
      // gone.
      t->busy = false;
    }
    t->cv.notify_all();
    return fail(nav.error().wrap("open tab"));
  }
  refresh(ctx, *t, false);
  model::Tab rec;
  {
    std::lock_guard lock(mu_);
    t->busy = false;
    // A successful navigation may still read as "about:blank" at this moment; the requested
    // address is then stored instead.
    if (t->rec.url.empty() || (t->rec.url == "about:blank" && !url.empty() && nav)) t->rec.url = url;
    rec = t->rec;
  }
  t->cv.notify_all();
  announce(rec.project_id);
  record(actor, rec.id, "open", rec.url, nav);
  if (!nav) return fail(nav.error());
  return rec;
}

Result<void> Service::Share(const std::string& id, const std::string& thread_id) {
  std::string project;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(tabs_.begin(), tabs_.end(), [&](const auto& t) { return t->rec.id == id && !t->closed; });
    if (it == tabs_.end()) return fail(Error(model::ErrNotFound));
    auto& shared = (*it)->rec.shared_with;
    // Sharing twice with the same thread succeeds without a second entry or event.
    if (std::ranges::find(shared, thread_id) != shared.end()) return {};
    shared.push_back(thread_id);
    project = (*it)->rec.project_id;
  }
  announce(project);
  return {};
}

// Closes the targets and gives the links back, outside mu_: a page client's
// event thread may be waiting for it.
void Service::close_tabs(const std::vector<std::shared_ptr<Tab>>& tabs) {
  for (const auto& t : tabs) {
    std::unique_ptr<page::Client> client;
    std::unique_ptr<Link> link;
    std::shared_ptr<page::Guest> guest;
    {
      // Moved out under the lock, so a later call for the same tab finds nothing left to close.
      std::unique_lock lock(mu_);
      client = std::move(t->client);
      link = std::move(t->link);
      guest = std::move(t->guest);
    }
    if (client) client->Close(Context::Background().with_timeout(kCloseLimit));
    // The order matters: the client's event thread uses the link, so the client has to go first.
    client.reset();
    link.reset();
    guest.reset();
  }
}

// Takes over a page that already exists in a session's browser. The page stays the session's:
// neither a failed attach nor the end of the run closes its target here.
Result<model::Tab> Service::Adopt(const Context& ctx, const model::Actor& actor, std::shared_ptr<chromium::cdp::Connection> conn,
                                  chromium::cdp::Page target, const std::string& context) {
  if (actor.RunID.empty()) return fail(Error(model::ErrNotOwner));
  {
    std::lock_guard lock(mu_);
    if (closed_) return fail(Error(ErrClosed));
  }
  auto t = std::make_shared<Tab>();
  t->rec.id = "tab_" + opts_.NewID();
  // A non-empty status marks an adopted tab; EndRun uses it to keep the record and leave the
  // target open.
  t->rec.test_status = std::string(kTestRunning);
  t->rec.project_id = actor.ProjectID;
  t->rec.owner = actor.Owner;
  t->rec.driver = model::Driver{.kind = "agent", .run_id = actor.RunID, .worker_id = actor.Owner.worker_id};
  t->rec.context = context;
  t->rec.created_at = now();
  t->rec.url = "about:blank";
  t->run = actor.RunID;
  page::Options po;
  po.Screencast = opts_.Screencast;
  po.HumanCheckHosts = opts_.HumanCheckHosts;
  po.OnCrash = [w = weak_from_this(), id = t->rec.id] {
    if (auto s = w.lock()) s->crashed(id);
  };
  // The tab outlives its client's event thread, which calls this.
  po.OnNavigated = [w = weak_from_this(), tab = t.get()](const std::string& url, bool same_document) {
    if (auto s = w.lock()) s->navigated(*tab, url, same_document);
  };
  auto client = page::Client::Attach(ctx, conn, target, std::move(po));
  if (!client) return fail(client.error().wrap("adopt tab"));
  t->client = std::move(*client);
  t->link = std::make_unique<SharedLink>(std::move(conn));
  refresh(ctx, *t, false);
  model::Tab rec;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      tabs_.push_back(t);
      rec = t->rec;
    }
  }
  // An empty id means the service closed during the attach, as rec is filled only when the tab was
  // added.
  if (rec.id.empty()) {
    // The target is the session client's: only this side's view of it goes.
    std::unique_ptr<page::Client> c = std::move(t->client);
    c.reset();
    return fail(Error(ErrClosed));
  }
  announce(rec.project_id);
  return rec;
}

// Ends the run's tabs and returns a last picture, or an empty string if there is none. Opened tabs
// are closed and removed; adopted ones stay listed as passed or failed.
std::string Service::EndRun(const std::string& run_id, bool failed) {
  std::vector<std::shared_ptr<Tab>> mine;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : tabs_) {
      // Tabs finished earlier have no client and are passed over, so ending the same run again
      // does nothing for them.
      if (t->run == run_id && !t->closed && t->client) mine.push_back(t);
    }
  }
  if (mine.empty()) return {};
  for (const auto& t : mine) {
    std::unique_lock lock(mu_);
    while (t->busy) t->cv.wait(lock);
    // Claimed like an operation, so no action can start on these tabs while the picture is read
    // and the clients are removed.
    t->busy = true;
  }
  // The newest tab with a picture; a failure with none gets one taken now.
  std::string frame;
  // Tabs are appended as they come, so walking backwards tries the newest first.
  for (auto it = mine.rbegin(); it != mine.rend() && frame.empty(); ++it) frame = (*it)->client->LastScreenshot();
  if (frame.empty() && failed) {
    for (auto it = mine.rbegin(); it != mine.rend() && frame.empty(); ++it) {
      if ((*it)->client->Crashed()) continue;
      Context c = Context::Background().with_timeout(kFinalShotLimit);
      // A desktop guest needs its operation named for the picture, just as in run.
      if ((*it)->guest) {
        c = nativehost::WithOperation(c, nativehost::Operation{run_id, "screenshot"});
        (void)(*it)->client->Prepare(c);
      }
      auto shot = (*it)->client->Screenshot(c, {});
      if (shot) {
        frame = std::move(*shot);
      } else {
        log::warn("browser final picture", {{"tab", (*it)->rec.id}, {"err", shot.error().message()}});
      }
    }
  }
  std::vector<std::shared_ptr<Tab>> closing;
  std::vector<std::string> projects;
  {
    std::lock_guard lock(mu_);
    for (const auto& t : mine) {
      // Each project is listed once, so two tabs of the same project lead to one announcement.
      if (std::ranges::find(projects, t->rec.project_id) == projects.end()) projects.push_back(t->rec.project_id);
      if (t->rec.test_status.empty()) {
        t->closed = true;
        std::erase(tabs_, t);
        closing.push_back(t);
        continue;
      }
      t->rec.test_status = std::string(failed ? kTestFailed : kTestPassed);
      t->rec.loading = false;
    }
  }
  // A finished tab's page is the session's: only this side's view of it goes.
  for (const auto& t : mine) {
    if (t->rec.test_status.empty()) continue;
    std::unique_ptr<page::Client> client;
    std::unique_ptr<Link> link;
    {
      std::lock_guard lock(mu_);
      client = std::move(t->client);
      link = std::move(t->link);
    }
    client.reset();
    link.reset();
  }
  close_tabs(closing);
  for (const auto& t : mine) {
    {
      std::lock_guard lock(mu_);
      // Released last: an action still waiting in run then finds the tab closed or without a
      // client and returns ErrNotFound.
      t->busy = false;
    }
    t->cv.notify_all();
  }
  for (const auto& p : projects) announce(p);
  return frame;
}

void Service::CloseTerminalRun(const std::string& run_id) {
  std::vector<std::shared_ptr<Tab>> gone;
  std::vector<std::string> projects;
  {
    std::lock_guard lock(mu_);
    // Removed and marked closed in one step, so usable no longer finds these tabs while their last
    // operation finishes.
    std::erase_if(tabs_, [&](const std::shared_ptr<Tab>& t) {
      if (t->rec.owner.kind != "terminal" || t->run != run_id) return false;
      t->closed = true;
      gone.push_back(t);
      if (std::ranges::find(projects, t->rec.project_id) == projects.end()) projects.push_back(t->rec.project_id);
      return true;
    });
  }
  for (const auto& t : gone) {
    std::unique_lock lock(mu_);
    while (t->busy) t->cv.wait(lock);
  }
  close_tabs(gone);
  for (const auto& p : projects) announce(p);
}

void Service::Close() {
  std::vector<std::shared_ptr<Tab>> gone;
  {
    std::lock_guard lock(mu_);
    // Only the first call does the work. Setting closed_ in the same lock as the swap means open
    // and Adopt either got their tab into this list or see the service closed.
    if (std::exchange(closed_, true)) return;
    gone.swap(tabs_);
    for (auto& t : gone) t->closed = true;
  }
  for (const auto& t : gone) {
    // The operation under way still uses the client, so it has to finish before close_tabs takes
    // it.
    std::unique_lock lock(mu_);
    while (t->busy) t->cv.wait(lock);
  }
  close_tabs(gone);
}

}  // namespace morvalix::browser
