// The desktop's terminals: the registry of sessions ("t_" + 26 base32
// characters) that the terminal commands reach, the closing mark that
// shutdown sets, and the update gate's flag. One mutex guards the table and
// the two marks; a session's own work (writes, views, sizes) runs outside it
// on the session's lock, so a slow terminal never holds the others. Any
// thread may call; shutdown and kill block while the sessions end.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/src/terminal/agents/agents.h"
#include "apps/desktop/src/terminal/integration.h"
#include "apps/desktop/src/terminal/session.h"
#include "common/error/error.h"

namespace morvalix::desktop::terminal {

// What a terminal for an agent CLI asks the server for.
struct LeaseRequest {
  std::string project_id;
  std::string cli;
  std::string terminal_id;
};

// The credential leases that agent tools in a terminal hold on the server,
// keyed by the terminal's id: opened before the CLI starts, revoked when it
// ends, when its terminal is killed and by shutdown (before it ends the
// session). Revoking a terminal without a lease, or twice, succeeds.
class Leases {
 public:
  virtual ~Leases() = default;
  // Without a server to ask, no agent CLI can be started.
  virtual Result<agents::Grant> open(const LeaseRequest&) {
    return fail(Error("no server to open a terminal session with").also(ErrNetwork));
  }
  virtual Result<void> revoke(const std::string& session_id) = 0;
};

// The updater's say over terminals. Until the updater fills it in,
// everything is admitted and no update holds the gate.
class Admission {
 public:
  virtual ~Admission() = default;
  // A terminal was opened, or typing began in an idle one: a requested
  // restart that is not required is called off.
  virtual void resume_work() {}
  // Asked before a terminal starts new work; a refusal is ErrUpdateRequired,
  // anything else counts as a network failure.
  virtual Result<void> admit_terminal() { return {}; }
  // The updater's update-gate flag (an update is required or a restart for
  // the install is requested).
  virtual bool update_gate_flag() { return false; }
};

// The spawn options: the folder the shell starts in (an existing folder,
// absolute) and the terminal's size; with cli (a name of the agent table)
// the terminal runs that CLI for project_id instead of the shell.
struct Options {
  std::string cwd;
  Size size;
  std::string cli;
  std::string project_id;
};

struct Config {
  // The shell to run; empty: the user's shell from the password database, else /bin/sh.
  std::string shell;
  // The environment of new shells; empty: the captured login environment, or
  // the desktop's own when the capture fails.
  std::function<Env()> environment;
  std::shared_ptr<Leases> leases;
  std::shared_ptr<Admission> admission;
  // Null: the steady clock.
  Clock clock;
  // Where the shell integration's folder goes; empty: XDG_RUNTIME_DIR, else the temporary folder.
  std::filesystem::path integration_root;
  // The morvalix-hook program; empty: the one beside this program.
  std::string hook_program;
};

class Registry {
 public:
  explicit Registry(Config config = {});
  // Sessions still here are killed.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  Admission& admission() { return *admission_; }

  // Whether a session may be opened now: "term_closing" while closing,
  // "update_required" while the update gate's flag is set.
  Result<void> admissible() const;
  // Opens a session; sink (may be null) becomes its page view. With a cli:
  // "term_invalid" for a name the agent table does not know or a missing
  // project, "cli_missing" when its executable is not on the terminal's
  // PATH, the lease's error when the server does not open a session.
  Result<Info> spawn(const Options& options, std::shared_ptr<EventSink> sink);
  Result<void> write(const std::string& id, std::string_view data);
  Result<bool> busy(const std::string& id);
  // Takes the session out, revokes its lease and ends its groups: SIGHUP, up
  // to kHangupWait, SIGKILL.
  Result<void> kill(const std::string& id);
  Result<Info> attach(const std::string& id, std::shared_ptr<EventSink> sink);
  // The sessions not forgotten, oldest first.
  std::vector<Info> list() const;
  Result<void> resize(const std::string& id, Size size, const std::string& viewer = {});
  // Hidden from list while it runs; restore shows it again.
  Result<void> forget(const std::string& id);
  Result<void> restore(const std::string& id);
  Result<Info> view(const std::string& id, const std::string& viewer, std::shared_ptr<EventSink> sink);
  Result<void> unview(const std::string& id, const std::string& viewer);
  Result<void> fit(const std::string& id, const std::string& viewer);
  Result<void> release(const std::string& id, const std::string& viewer);

  // Stores the flag and answers how many sessions are busy.
  std::size_t update_gate(bool flag);
  // Sets the closing mark, takes every session out, revokes each one's lease
  // and ends them all together; the first failure is returned.
  Result<void> shutdown();
  // After a failed install: sessions may be opened again.
  void clear_closing();

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    bool hidden = false;
  };
  Result<std::shared_ptr<Session>> find(const std::string& id) const;
  Result<const Integration*> integration();
  Env environment() const;
  Result<Info> spawn_agent(const Options& options, std::shared_ptr<EventSink> sink, const Integration& folder);
  Result<Info> keep(std::shared_ptr<Session> session, std::shared_ptr<EventSink> sink);

  Config config_;
  std::shared_ptr<Admission> admission_;
  Clock clock_;

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Entry>> sessions_;
  bool closing_ = false;
  bool gate_ = false;

  std::mutex integration_mu_;
  std::optional<Integration> integration_;
};

// Ends sessions together: SIGHUP to each, one shared wait of kHangupWait,
// SIGKILL to those still running, then their readers are joined.
Result<void> end_sessions(const std::vector<std::shared_ptr<Session>>& sessions);

// The application events the terminals act on.
enum class AppEvent { exit, close_requested, other };
// On the exit, and on a close request that reaches the terminals (only while
// a quit is under way), every session is shut down; a failure is written to
// err as "terminal shutdown: " and the error.
void on_event(Registry& registry, AppEvent event, std::FILE* err = stderr);

// The user's shell from the password database, else /bin/sh.
std::string user_shell();

}  // namespace morvalix::desktop::terminal
