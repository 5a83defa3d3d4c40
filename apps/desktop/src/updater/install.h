// The install of a staged update once the work allows it, and the paths
// that move towards it or away: the tick that drains and installs, the
// user's "later", the call-off when the user goes back to a terminal, the
// quit that becomes an install, and the server's say before a terminal
// starts new work. The whole install runs on the watch thread; the state
// lock is never held across the server, the services, the terminals or the
// disk.
#pragma once

#include <memory>
#include <mutex>

#include "apps/desktop/src/terminal/registry.h"
#include "apps/desktop/src/updater/gate.h"
#include "apps/desktop/src/updater/updater.h"
#include "common/error/error.h"

namespace morvalix::desktop::updater {

inline constexpr Sentinel ErrInstallFailed{"update_install_failed"};
inline constexpr Sentinel ErrTermShutdownFailed{"term_shutdown_failed"};

namespace install {

inline constexpr std::string_view kTerminalPath = "/v1/update/terminal";
inline constexpr std::string_view kDesktopProgram = "morvalix-desktop";

// Whether the install may start after an agreement whose outcome is given:
// a restart is requested, the server answered draining with nothing busy,
// no check runs and an update is staged.
bool ready(const State& s, const Result<gate::Activity>& activity);

// One agreement, busy and the work waiting as the server reports them (busy
// when the agreement failed), and the install when ready() holds: the
// archive unpacked beside the install folder, the services stopped, the
// terminals ended, the folders swapped, then a relaunch (or, for a quit,
// none) and the application's end with 0. A failure at any step puts the
// update back, "ready" with its code, and brings back what was stopped.
// Once this version's services run, the previous install's tree goes.
void tick(Updater& u);

// Postpones the install: "update_required" while it is required;
// otherwise the restart request is withdrawn and the server told.
Result<void> later(Updater& u);

// A requested restart that is not required is called off (later()).
void resume_work(Updater& u);

// Whether a quit becomes an install that ends the application; may ask
// for the restart on the quit's behalf.
bool defer_quit(State& s);
bool defer_quit(Updater& u);

// POST /v1/update/terminal on a connection of its own: "update_required"
// while the server refuses new work, "network" or the connection record's
// code otherwise.
Result<void> admit_terminal();

// The updater's say over terminals, for the terminal registry, made before
// the updater itself and attached to it once it exists; unattached, or
// after the updater went, everything is admitted.
class TerminalAdmission : public terminal::Admission {
 public:
  void attach(std::weak_ptr<Updater> u);
  void resume_work() override;
  Result<void> admit_terminal() override;
  bool update_gate_flag() override;

 private:
  std::shared_ptr<Updater> updater();
  std::mutex mu_;
  std::weak_ptr<Updater> updater_;
};

}  // namespace install

}  // namespace morvalix::desktop::updater
