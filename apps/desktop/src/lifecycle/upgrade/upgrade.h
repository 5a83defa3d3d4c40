// Stopping a pair this desktop did not spawn (an older build's, or a reused
// one before an update), by the pids its server reports. Only processes that
// a desktop started and whose program is the service's own are signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "apps/desktop/src/lifecycle/health/health.h"
#include "common/error/error.h"

namespace morvalix::desktop::lifecycle::upgrade {

inline constexpr Sentinel ErrPreviousVersionUnmanaged{"previous_version_unmanaged"};
inline constexpr Sentinel ErrPreviousVersionStopFailed{"previous_version_stop_failed"};
inline constexpr Sentinel ErrPreviousVersionRunning{"previous_version_running"};
inline constexpr Sentinel ErrUpdateStopTimeout{"update_stop_timeout"};

inline constexpr std::chrono::milliseconds kGroupEnd{8000};

// The program path of pid with the kernel's " (deleted)" mark dropped (an
// upgrade replaces the file under a running service).
std::string program_of(pid_t pid);

// SIGTERM to the group of a managed service "morvalix-<name>", waits up to
// limit for the group to end, then SIGKILL with force or
// "update_stop_timeout" without. A pid already gone is success.
Result<void> stop_old(pid_t pid, bool managed, const std::string& name, bool force,
                      std::chrono::milliseconds limit = kGroupEnd);

// Runner first, then server, then up to 5 s for the server to stop answering.
Result<void> stop_pair(const health::Health& answer, bool force);

}  // namespace morvalix::desktop::lifecycle::upgrade
