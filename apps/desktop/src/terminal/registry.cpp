/*
 * Opens, finds and ends the desktop's terminals. A spawn checks the request, picks a plain shell
 * or an agent CLI, starts a Session and passes it to keep, which puts it in the table. Calls that
 * act on one session look it up with find under mu_, drop the lock, then work through the
 * shared_ptr they were given. kill and shutdown take sessions out of the table first, revoke their
 * leases and hand them to end_sessions. After a shutdown closing_ stays set, so spawns fail until
 * clear_closing.
 */
#include "apps/desktop/src/terminal/registry.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "apps/desktop/src/lifecycle/process/environment.h"
#include "common/ids/ids.h"

namespace morvalix::desktop::terminal {

namespace {

namespace fs = std::filesystem;
namespace login_env = lifecycle::process::environment;

constexpr const char* kTerm = "xterm-256color";

Error not_found(const std::string& id) { return Error("no terminal " + id).also(ErrNotFound); }

// The hook program installed beside this one.
std::string hook_beside_self() {
  // An unreadable link gives the bare program name with no folder. Otherwise the file name is
  // swapped: /opt/x/app becomes /opt/x/morvalix-hook.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("morvalix-hook") : (self.parent_path() / "morvalix-hook").string();
}

// A registry without a server: nothing to revoke, and no lease to open.
class NoLeases : public Leases {
 public:
  // Must succeed, because kill and shutdown revoke for plain shells too. open stays the base
  // class's failure, which stops spawn_agent before a process starts.
  Result<void> revoke(const std::string&) override { return {}; }
};

}  // namespace

std::string user_shell() {
  // sysconf answers -1 when it has no limit to report, so a fixed size stands in.
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(static_cast<std::size_t>(size > 0 ? size : 16384), '\0');
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found null when the user has no entry, so both are tested. pw_shell
  // points into buf, and the returned string copies it before buf goes.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell &&
      *found->pw_shell) {
    return found->pw_shell;
  }
  return "/bin/sh";
}

// config_ is declared first, so admission_ and clock_ can be built from it; the parameter is
// already moved from by then. Null members are replaced here so that the other methods can use
// them unchecked.
Registry::Registry(Config config)
    : config_(std::move(config)),
      admission_(config_.admission ? config_.admission : std::make_shared<Admission>()),
      clock_(config_.clock ? config_.clock : Clock([] { return std::chrono::steady_clock::now(); })) {
  if (!config_.leases) config_.leases = std::make_shared<NoLeases>();
}

Registry::~Registry() {
  // The table is emptied under the lock but destroyed outside it, so mu_ is not held while the
  // readers are joined.
  std::vector<std::pair<std::string, Entry>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(sessions_);
  }
  // Each session's destructor kills its groups and joins its reader.
  left.clear();
}

// Closing wins when both marks are set. The answer is only a snapshot, which is why keep looks at
// closing_ again once the process has started.
Result<void> Registry::admissible() const {
  std::lock_guard lock(mu_);
  if (closing_) return fail(Error("the terminals are closing").also(ErrClosing));
  if (gate_) return fail(Error("an update is waiting to install").also(ErrUpdateRequired));
  return {};
}

// Made on the first spawn and then shared. A failure leaves integration_ empty, so the next spawn
// tries again. The pointer stays good for the registry's life because the optional is never reset,
// and the separate mutex keeps this file work off mu_.
Result<const Integration*> Registry::integration() {
  std::lock_guard lock(integration_mu_);
  if (!integration_) {
    fs::path root = config_.integration_root;
    if (root.empty()) {
      const char* run = std::getenv("XDG_RUNTIME_DIR");
      // Only an absolute XDG_RUNTIME_DIR counts; unset, empty or relative falls back to the
      // temporary folder.
      root = run && *run == '/' ? fs::path(run) : fs::temp_directory_path();
    }
    auto made = Integration::create(root);
    if (!made) return fail(made.error());
    integration_.emplace(std::move(*made));
  }
  return &*integration_;
}

Env Registry::environment() const {
  Env env;
  if (config_.environment) {
    env = config_.environment();
  } else if (auto captured = login_env::capture()) {
    env = std::move(*captured);
  } else {
    env = lifecycle::process::own_environment();
  }
  auto home = env.find("HOME");
  auto path = env.find("PATH");
  // The right side of the assignment is evaluated first, so the views into env are used up before
  // env["PATH"] inserts or overwrites an entry.
  env["PATH"] = login_env::install_path(home == env.end() ? std::string_view{} : std::string_view(home->second),
                                          path == env.end() ? std::string_view("/usr/bin:/bin") : std::string_view(path->second));
  env["TERM"] = kTerm;
  return env;
}

Result<Info> Registry::spawn(const Options& options, std::shared_ptr<EventSink> sink) {
  std::error_code ec;
  // With ec given, is_directory answers false instead of throwing when the path can't be examined.
  if (options.cwd.empty() || options.cwd.front() != '/' || !fs::is_directory(options.cwd, ec)) {
    return fail(Error("not a folder: " + options.cwd).also(ErrInvalid));
  }
  if (!options.cli.empty() && !agents::find(options.cli)) {
    return fail(Error("no agent CLI " + options.cli).also(ErrInvalid));
  }
  if (!options.cli.empty() && options.project_id.empty()) {
    return fail(Error("an agent CLI needs a project").also(ErrInvalid));
  }
  // Asked before the integration folder is made or a process started, so a refused spawn leaves
  // nothing behind.
  if (auto ok = admissible(); !ok) return fail(ok.error());
  auto folder = integration();
  if (!folder) return fail(Error(folder.error().message()).also(ErrSpawnFailed));
  if (!options.cli.empty()) return spawn_agent(options, std::move(sink), **folder);
  const std::string shell = config_.shell.empty() ? user_shell() : config_.shell;
  const Start plan = (*folder)->plan(shell, environment());
  auto started = Session::start("t_" + ids::newID(), shell, plan, options.cwd, options.size, clock_);
  if (!started) return fail(started.error());
  return keep(std::move(*started), std::move(sink));
}

// Relies on spawn having found options.cli in the agent table, since the lookup is dereferenced
// unchecked. The steps go from cheap to costly: a missing executable fails before a lease is
// opened, and from the lease on each failure must run drop.
Result<Info> Registry::spawn_agent(const Options& options, std::shared_ptr<EventSink> sink,
                                   const Integration& folder) {
  const agents::Agent& agent = *agents::find(options.cli);
  Env env = environment();
  // Searches the same PATH the CLI will run with, and has to come before env is moved into launch.
  auto exe = agents::locate(agent.executable, env["PATH"]);
  if (!exe) return fail(exe.error());
  // Chosen before the session exists because the lease and the files folder are both named by it.
  const std::string id = "t_" + ids::newID();
  auto grant = config_.leases->open({options.project_id, options.cli, id});
  if (!grant) return fail(grant.error().wrap("open the terminal session"));
  // The configuration files live as long as the CLI: removed when it ends.
  const fs::path files = folder.dir() / ("agent-" + id);
  // Captures copies, not the registry, so it can run on its own when the session ends. Its errors
  // are dropped, and after a kill it may revoke a lease that is already revoked.
  auto drop = [leases = config_.leases, id, files] {
    std::error_code ignored;
    fs::remove_all(files, ignored);
    (void)leases->revoke(id);
  };
  const std::string hook = config_.hook_program.empty() ? hook_beside_self() : config_.hook_program;
  auto plan = agents::launch(agent, *exe, *grant, std::move(env), files, hook);
  if (!plan) {
    drop();
    return fail(Error(plan.error().message()).also(ErrSpawnFailed));
  }
  // drop goes in as a copy, since the failure branch below still calls it.
  auto started = Session::start(id, *exe, Start{plan->argv, plan->env}, options.cwd, options.size, clock_, drop);
  if (!started) {
    drop();
    return fail(started.error());
  }
  return keep(std::move(*started), std::move(sink));
}

// The sink is attached before the id enters the table, so no other caller's attach can come first
// and then be replaced by this one.
Result<Info> Registry::keep(std::shared_ptr<Session> session, std::shared_ptr<EventSink> sink) {
  if (sink) session->attach(std::move(sink));
  {
    std::lock_guard lock(mu_);
    // A shutdown that began meanwhile has taken the others out; this one
    // must not outlive it.
    if (!closing_) {
      sessions_.emplace_back(session->id(), Entry{session, false});
      return session->info();
    }
  }
  (void)end_sessions({session});
  return fail(Error("the terminals are closing").also(ErrClosing));
}

// The returned shared_ptr keeps the session alive even if kill removes it from the table right
// after. Hidden sessions are found as well.
Result<std::shared_ptr<Session>> Registry::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& [key, entry] : sessions_) {
    if (key == id) return entry.session;
  }
  return fail(not_found(id));
}

Result<void> Registry::write(const std::string& id, std::string_view data) {
  auto s = find(id);
  if (!s) return fail(s.error());
  return (*s)->write(data);
}

Result<bool> Registry::busy(const std::string& id) {
  auto s = find(id);
  if (!s) return fail(s.error());
  return (*s)->busy();
}

// Erasing under the lock means that of two kills for one id, the second gets ErrNotFound. A failed
// revoke does not spare the session: it is still ended, and the revoke error is then reported
// ahead of any from ending it.
Result<void> Registry::kill(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& e) { return e.first == id; });
    if (it == sessions_.end()) return fail(not_found(id));
    s = std::move(it->second.session);
    sessions_.erase(it);
  }
  // The lease goes first, so the CLI's token is dead before kill answers.
  Result<void> revoked = config_.leases->revoke(id);
  auto ended = end_sessions({s});
  if (!revoked) return fail(revoked.error().wrap("revoke " + id));
  return ended;
}

Result<Info> Registry::attach(const std::string& id, std::shared_ptr<EventSink> sink) {
  auto s = find(id);
  if (!s) return fail(s.error());
  (*s)->attach(std::move(sink));
  return (*s)->info();
}

std::vector<Info> Registry::list() const {
  // Pointers are copied under mu_ and info is asked afterwards, so mu_ is not held during calls
  // into sessions.
  std::vector<std::shared_ptr<Session>> shown;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, entry] : sessions_) {
      if (!entry.hidden) shown.push_back(entry.session);
    }
  }
  std::vector<Info> out;
  out.reserve(shown.size());
  for (const auto& s : shown) out.push_back(s->info());
  return out;
}

Result<void> Registry::resize(const std::string& id, Size size, const std::string& viewer) {
  auto s = find(id);
  if (!s) return fail(s.error());
  return (*s)->resize(size, viewer);
}

Result<void> Registry::forget(const std::string& id) {
  std::lock_guard lock(mu_);
  for (auto& [key, entry] : sessions_) {
    if (key == id) {
      entry.hidden = true;
      return {};
    }
  }
  return fail(not_found(id));
}

Result<void> Registry::restore(const std::string& id) {
  std::lock_guard lock(mu_);
  for (auto& [key, entry] : sessions_) {
    if (key == id) {
      entry.hidden = false;
      return {};
    }
  }
  return fail(not_found(id));
}

Result<Info> Registry::view(const std::string& id, const std::string& viewer, std::shared_ptr<EventSink> sink) {
  if (viewer.empty()) return fail(Error("a viewer needs a name").also(ErrInvalid));
  auto s = find(id);
  if (!s) return fail(s.error());
  (*s)->view(viewer, std::move(sink));
  return (*s)->info();
}

Result<void> Registry::unview(const std::string& id, const std::string& viewer) {
  auto s = find(id);
  if (!s) return fail(s.error());
  return (*s)->unview(viewer);
}

Result<void> Registry::fit(const std::string& id, const std::string& viewer) {
  auto s = find(id);
  if (!s) return fail(s.error());
  return (*s)->fit(viewer);
}

Result<void> Registry::release(const std::string& id, const std::string& viewer) {
  auto s = find(id);
  if (!s) return fail(s.error());
  return (*s)->release(viewer);
}

// Flag and copy of the table share one hold of the lock; busy is asked outside it. Hidden sessions
// are counted too.
std::size_t Registry::update_gate(bool flag) {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    gate_ = flag;
    for (const auto& [key, entry] : sessions_) all.push_back(entry.session);
  }
  return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& s) { return s->busy(); }));
}

// Setting closing_ and emptying the table in one hold of the lock leaves keep two outcomes: its
// session was added before and is ended here, or it sees the mark and ends the session itself.
Result<void> Registry::shutdown() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [key, entry] : sessions_) all.push_back(std::move(entry.session));
    sessions_.clear();
  }
  // Starts as success; the tests on first below keep the earliest failure while the loops go on to
  // the remaining sessions.
  Result<void> first;
  for (const auto& s : all) {
    if (auto r = config_.leases->revoke(s->id()); !r && first) first = fail(r.error().wrap("revoke " + s->id()));
  }
  if (auto r = end_sessions(all); !r && first) first = r;
  return first;
}

void Registry::clear_closing() {
  std::lock_guard lock(mu_);
  closing_ = false;
}

// Three passes, so the wait is shared: if three sessions ignore SIGHUP, the first uses up
// kHangupWait and the other two meet a deadline already past, instead of waiting three times over.
// Joining comes last, after each session has exited or been sent its kill.
Result<void> end_sessions(const std::vector<std::shared_ptr<Session>>& sessions) {
  Result<void> first;
  for (const auto& s : sessions) {
    if (auto r = s->hangup(); !r && first) first = r;
  }
  const auto deadline = std::chrono::steady_clock::now() + kHangupWait;
  for (const auto& s : sessions) {
    if (s->wait_exit(deadline)) continue;
    if (auto r = s->kill_now(); !r && first) first = r;
  }
  for (const auto& s : sessions) s->join();
  return first;
}

void on_event(Registry& registry, AppEvent event, std::FILE* err) {
  if (event != AppEvent::exit && event != AppEvent::close_requested) return;
  if (auto r = registry.shutdown(); !r) {
    std::fprintf(err, "terminal shutdown: %s\n", r.error().message().c_str());
    // Pushed out at once, as the application may be about to end.
    std::fflush(err);
  }
}

}  // namespace morvalix::desktop::terminal
