// The desktop updater's one record of everything it knows, `State`, held by
// the `Updater` under the updater lock. The shell makes one `Updater` at
// start and hands it to the commands; every reader and writer of the state
// takes lock() for a short step and never holds it across disk or network
// work. save() takes save_lock before the updater lock (never the other way
// round), so two saves are written one after the other, each with a copy
// taken after the previous write ended. Any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apps/desktop/src/updater/model.h"
#include "apps/desktop/src/updater/settings.h"
#include "common/error/error.h"

namespace morvalix::desktop::updater {

// The state file could not be written.
inline constexpr Sentinel ErrSettingsWriteFailed{"settings_write_failed"};

// The update waiting to be installed: its offer and verified bytes, as the
// download leaves them for the install.
struct Staged;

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
};

class Updater {
 public:
  explicit Updater(Settings settings);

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

  // The set-up step of the desktop: a valid feed in the configuration makes
  // the release history available ("history", `history_feed`).
  Result<void> setup();

  // Writes the kept part of the snapshot to `storage_path`; without one,
  // nothing. ErrSettingsWriteFailed when the file cannot be written.
  Result<void> save();

 private:
  struct Shared {
    std::mutex mu;
    State state;
    std::mutex save_lock;
  };
  Settings settings_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace morvalix::desktop::updater
