// The process backend of the supervisor: the instance's server and runner as
// child processes of the desktop, started from the folder the desktop's own
// program lies in. Used only under the supervisor's slot lock.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apps/desktop/src/lifecycle/process/child.h"
#include "apps/desktop/src/lifecycle/process/logs.h"
#include "common/error/error.h"
#include "common/runtime/instance.h"

namespace morvalix::desktop::lifecycle {

inline constexpr Sentinel ErrStartupCancelled{"startup_cancelled"};
inline constexpr Sentinel ErrLogsFailed{"logs_failed"};
inline constexpr Sentinel ErrSidecarMissing{"sidecar_missing"};
inline constexpr Sentinel ErrInstanceMismatch{"instance_mismatch"};
inline constexpr Sentinel ErrServerStartTimeout{"server_start_timeout"};
inline constexpr Sentinel ErrServerStartFailed{"server_start_failed"};
inline constexpr Sentinel ErrUpdateActiveRuns{"update_active_runs"};

// Variables that would point a managed service away from its instance's own
// files and ports.
inline constexpr const char* kLocationVariables[] = {
    "DATABASE_URL",         "DATABASE_PATH",         "MORVALIX_ADDR",          "MORVALIX_MOBILE_ADDR",
    "MORVALIX_CONNECTION_FILE", "MORVALIX_STT_FILE", "MORVALIX_DRAFTS_DIR",    "MORVALIX_WORKTREES_DIR",
    "MORVALIX_ATTACHMENTS_DIR", "MORVALIX_FIXTURE_DIR", "MORVALIX_VAULT_ADDR",
};

class Local {
 public:
  Local(runtime::Instance instance, std::filesystem::path bin_dir);

  Result<void> stop_for_update();
  void stop();
  Result<void> wait();
  Result<bool> reuse();
  Result<void> spawn();
  Result<void> runner();

  // The environment a service starts with: the desktop's own, the captured
  // one over it, the location variables removed, the managed ones set.
  process::Env service_environment() const;
  // Starts "morvalix-<name>" from bin_dir with its log capture (into logs).
  Result<process::Child> sidecar(const std::string& name, std::unique_ptr<process::logs::Capture>& logs);

  runtime::Instance instance;
  std::filesystem::path bin_dir;
  std::optional<process::Child> server_child;
  std::optional<process::Child> runner_child;
  // Finished once their service has been stopped.
  std::unique_ptr<process::logs::Capture> server_logs;
  std::unique_ptr<process::logs::Capture> runner_logs;
  std::function<void(const std::string&)> on_phase = [](const std::string&) {};
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  process::Env env;
  // Shared with the runtime, which the updater sets at any time.
  std::shared_ptr<const std::atomic<bool>> update_required = std::make_shared<std::atomic<bool>>(false);
  // The start wait; a constant of the program, shortened only by tests.
  std::chrono::milliseconds start_timeout{360'000};
};

}  // namespace morvalix::desktop::lifecycle
