// The desktop updater's one record of everything it knows, `State`, held by
// the `Updater` under the updater lock. The shell makes one `Updater` at
// start and hands it to the commands; every reader and writer of the state
// takes lock() for a short step and never holds it across disk or network
// work. save() takes save_lock before the updater lock (never the other way
// round), so two saves are written one after the other, each with a copy
// taken after the previous write ended. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/src/lifecycle/health/health.h"
#include "apps/desktop/src/updater/model.h"
#include "apps/desktop/src/updater/package/package.h"
#include "apps/desktop/src/updater/settings.h"
#include "common/error/error.h"
#include "common/threads/threads.h"
#include "common/time/time.h"

namespace morvalix::desktop::updater {

// The state file could not be written.
inline constexpr Sentinel ErrSettingsWriteFailed{"settings_write_failed"};

// The updater plugin's configuration (its verification key) is unusable.
inline constexpr Sentinel ErrConfigInvalid{"update_config_invalid"};

// The update waiting to be installed: its offer and verified bytes, as the
// download leaves them for the install.
struct Staged {
  package::Offer offer;
  package::Archive archive;
};

// What the updater reaches of the rest of the desktop, set before setup():
// the terminal registry's update gate (it answers the busy sessions), the
// services' required flag, and the wall clock (tests move it); for the
// install, the services' stop for it and their start again (the stopped
// mark cleared first), the terminals' shutdown and their reopening (the
// closing mark cleared), whether the services are up, the relaunch and the
// end of the application.
struct Links {
  std::function<std::uint64_t(bool)> update_gate = [](bool) { return std::uint64_t{0}; };
  std::function<void(bool)> set_required = [](bool) {};
  std::function<timefmt::Time()> clock = [] { return timefmt::now(); };
  std::function<Result<void>()> stop_services = [] { return Result<void>{}; };
  std::function<void()> start_services = [] {};
  std::function<Result<void>()> end_terminals = [] { return Result<void>{}; };
  std::function<void()> reopen_terminals = [] {};
  std::function<bool()> services_ready = [] { return false; };
  std::function<void(const std::filesystem::path&, const std::vector<std::string>&)> relaunch =
      [](const std::filesystem::path&, const std::vector<std::string>&) {};
  std::function<void(int)> exit = [](int) {};
};

// The agreement the server last accepted: where it went and what was sent.
struct Agreement {
  std::string addr;
  std::string token;
  std::string body;
};

// The gate's record, under the gate lock (taken before the state lock).
struct Gate {
  std::optional<Agreement> last;
  // Kept for every agreement, proven again on each new connection.
  lifecycle::health::Client client;
};

struct State {
  std::shared_ptr<Staged> staged;
  model::Snapshot snapshot;
  // The feed's base address, kept only when the updater is armed; checks need it.
  std::optional<std::string> feed;
  // The same address whenever the configuration names a valid feed; the
  // release history needs it.
  std::optional<std::string> history_feed;
  // "updater.json", kept only when the updater is armed; save writes nothing without it.
  std::optional<std::filesystem::path> storage_path;
  bool check_running = false;
  bool postponed = false;
  bool quit_after_install = false;
  bool restart_anyway = false;
  // The old install's tree was removed once this version's services ran,
  // or this process set it aside itself (it runs from it until it ends).
  bool previous_removed = false;
};

class Updater {
 public:
  explicit Updater(Settings settings, Links links = {});
  // Stops the watch loop and the checks and waits for them.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The state, locked while the guard lives. A holder that threw left the
  // lock released and the state as it was.
  class Guard {
   public:
    State& operator*() const { return *state_; }
    State* operator->() const { return state_; }

   private:
    friend class Updater;
    Guard(std::mutex& mu, State& s) : lock_(mu), state_(&s) {}
    std::unique_lock<std::mutex> lock_;
    State* state_;
  };
  Guard lock() { return Guard(shared_->mu, shared_->state); }

  const Settings& settings() const { return settings_; }
  const Links& links() const { return links_; }
  void link(Links links) { links_ = std::move(links); }

  // The gate lock and its record, for the agreement with the server.
  std::unique_lock<std::mutex> gate_lock() { return std::unique_lock(shared_->gate_mu); }
  Gate& gate() { return shared_->gate; }

  // The set-up step of the desktop: a valid feed in the configuration makes
  // the release history available ("history", `history_feed`); the
  // production build in the "stable" instance of its own identifier is
  // armed: the state file restored, the required flag passed on, and the
  // watch loop started. "update_config_invalid" for an unreadable key, the
  // instance's code when it cannot be resolved.
  Result<void> setup();

  // Starts one automatic check on the updater's threads, not waited for.
  void start_check();
  // The updater's threads: the watch loop and the checks it starts.
  threads::ThreadSet& threads() { return threads_; }

  // Writes the kept part of the snapshot to `storage_path`; without one,
  // nothing. ErrSettingsWriteFailed when the file cannot be written.
  Result<void> save();

 private:
  struct Shared {
    std::mutex mu;
    State state;
    std::mutex save_lock;
    std::mutex gate_mu;
    Gate gate;
  };
  Settings settings_;
  Links links_;
  std::shared_ptr<Shared> shared_;
  // Last: stopped and joined before anything they use goes.
  threads::ThreadSet threads_;
};

// When the watch loop starts a check: at its first pass, after the clock
// went back, or once 3600 s have passed since the last start.
class WatchClock {
 public:
  static constexpr auto kInterval = std::chrono::seconds(3600);
  // Whether a check is due at now; a due one counts as started at now.
  bool due(timefmt::Time now);

 private:
  std::optional<timefmt::Time> last_start_;
};

// The watch loop: a due check started, the install tick, 2 s of sleep,
// until stop.
void watch(Updater& u, std::stop_token stop);

}  // namespace morvalix::desktop::updater
