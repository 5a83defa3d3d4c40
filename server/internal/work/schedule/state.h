// The schedule stage's state, held by the engine: the dispatcher and its
// passes, the waits, admission, the quota and start-up retries and the
// published capacity. Locked by the engine's lock unless a member says
// otherwise; the dispatcher's signals have dmu, the snapshot a lock of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/contract/payloads.h"
#include "common/time/time.h"
#include "server/internal/work/engine/clock.h"

namespace morvalix::work {

// The armed retry of one quota block or start-up retry.
struct QuotaTimer {
  std::unique_ptr<Timer> timer;
  timefmt::Time at;
  std::uint64_t id = 0;
};

struct ScheduleState {
  std::string workBlocked;
  // (plan id, task id; "" for the plan) -> the armed quota retry.
  std::map<std::pair<std::string, std::string>, QuotaTimer> quotaTimers;
  std::uint64_t quotaTimerSeq = 0;
  // (plan id, retry key) -> the armed start-up retry; derived from the
  // checkpoints after every save like the quota timers.
  std::map<std::pair<std::string, std::string>, QuotaTimer> startupTimers;
  bool dispatching = false;
  bool dispatchAgain = false;
  std::map<std::string, std::string> pending;  // run or verify id -> plan id
  std::string capacitySummary;
  bool runnerReady = false;

  std::atomic<bool> readyPending{false};
  // Read without the engine's lock. Not std::atomic<std::shared_ptr>:
  // libstdc++ 12 ends its load with a relaxed unlock, so a later store's
  // write is not ordered after the load's read (ThreadSanitizer sees it).
  struct {
    std::shared_ptr<const contract::CapacityUpdated> load() const {
      std::lock_guard lock(mu);
      return snap;
    }
    void store(std::shared_ptr<const contract::CapacityUpdated> next) {
      std::lock_guard lock(mu);
      snap = std::move(next);
    }
    mutable std::mutex mu;
    std::shared_ptr<const contract::CapacityUpdated> snap;
  } capacitySnapshot;
  std::atomic<std::int64_t> passes{0};
  std::atomic<std::int64_t> watchdogPasses{0};

  // The dispatcher's signals, guarded by dmu.
  std::mutex dmu;
  std::condition_variable dcv;
  bool wakePending = false;
  bool tickPending = false;
  bool dispatchStop = false;
  std::unique_ptr<Timer> tick;
  // The pass runner events asked for (dmu): whether its handler waits on
  // the observation queue, whether its timer runs, and when the last one
  // was woken.
  bool observedQueued = false;
  bool observedArmed = false;
  std::unique_ptr<Timer> observedTimer;
  timefmt::Time observedLast{};
};

}  // namespace morvalix::work
