// The desktop's service lifecycle: the shared Runtime handle (the supervisor
// slot, the status the interface shows, and the launching and stopping
// flags), and the Supervisor that starts the pair (server, then runner),
// watches it every 2 s, restarts it once after a crash and stops it runner
// first. Lock order: the slot before the status, never the other way. The
// threads the runtime starts (the launch, the watch, a quit's stop) belong to
// its shared parts, which stop and join them before anything else of theirs
// goes; the threads reach the parts through a plain pointer, so none of them
// ever holds the last handle and has to join itself.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apps/desktop/src/lifecycle/supervisor/local.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/runtime/instance.h"
#include "common/runtime/version.h"
#include "common/threads/threads.h"

namespace morvalix::desktop::lifecycle {

inline constexpr Sentinel ErrRuntimeBusy{"runtime_busy"};
inline constexpr Sentinel ErrSettingsWriteFailed{"settings_write_failed"};

struct Status {
  std::string phase = "starting";
  std::optional<std::string> error;
  std::optional<std::string> notice;
  std::optional<runtime::Instance> instance;
  runtime::Version app = runtime::Version::current();
  bool updated = false;
  std::string updated_from;
};

void write_json(json::Writer& w, const Status& s);

class Supervisor {
 public:
  explicit Supervisor(Local backend) : backend(std::move(backend)) {}

  Result<void> start();
  // A notice for the status: "restarted", "crashed", "superseded" or the
  // code of a failed restart.
  std::optional<std::string> poll();

  Local backend;
  bool active = false;
  bool restarted = false;
};

// A cheap handle; copies share every part.
class Runtime {
 public:
  // bin_dir: where morvalix-server and morvalix-runner lie.
  explicit Runtime(std::filesystem::path bin_dir);

  // Starts the services on a thread of its own; returns at once. Does
  // nothing while a start runs, once stopping is set, or while the
  // services are stopped for an update.
  void start();
  // Starts the watch thread (once per runtime).
  void watch();
  void phase(const std::string& name, std::optional<std::string> error);
  // Marks the runtime stopped for an update (no start and no restart
  // after a crash until the mark is cleared), then stops the pair, runner
  // first. The quit's stopping flag is left alone: an install that fails
  // starts the services again.
  Result<void> stop_for_update();
  // After a failed install, before start(): the services may start again.
  void clear_stopped_for_update() { parts_->stopped_for_update.store(false); }
  bool stopped_for_update() const { return parts_->stopped_for_update.load(); }
  // Sets stopping and stops an active pair, runner first. False when a stop
  // had already begun (it does nothing then).
  bool stop();
  // Stops an active pair, runner first, whatever the stopping flag says (the
  // caller has set it); a pair this desktop reused is left up.
  void stop_active();
  // stop_active on a thread of the runtime's own, then done on that thread;
  // returns at once. Once such a stop has begun it does nothing.
  void stop_active_then(std::function<void()> done);
  void clear_notice();
  void acknowledge_update();

  Status status() const;
  bool launching() const { return parts_->launching.load(); }
  // The updater's required flag: every service start reads it afresh, a
  // restart after a crash too.
  void set_update_required(bool v) { parts_->update_required->store(v); }

  struct Parts {
    // Sets stopping, then stops and joins the threads.
    ~Parts();

    std::mutex slot_mu;
    std::optional<Supervisor> slot;
    mutable std::mutex status_mu;
    Status status;
    std::atomic<bool> launching{false};
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> update_required = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> stopped_for_update{false};
    std::filesystem::path bin_dir;

    // Set once the watch, and once a quit's stop, has started.
    std::atomic<bool> watching{false};
    std::atomic<bool> quitting{false};
    // The watch's sleep, cut short by its stop.
    std::mutex watch_mu;
    std::condition_variable_any watch_cv;
    // The launch, the watch and a quit's stop. Last: destroyed, and so
    // joined, first.
    threads::ThreadSet threads;
  };
  std::shared_ptr<Parts> parts() const { return parts_; }

 private:
  static Result<void> launch(Parts& parts);
  static void stop_active(Parts& parts);
  std::shared_ptr<Parts> parts_;
};

}  // namespace morvalix::desktop::lifecycle
