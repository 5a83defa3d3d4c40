// The staff service: the user's long-lived agents, their routines on
// schedules and the runs those start. This façade owns the options every
// component shares; the input rules live in rules.h, schedules in
// schedule/.
//
// Operations run on their callers' threads (HTTP handlers, tool calls)
// concurrently with each other. The service holds no mutable state yet, so
// it takes no lock; the store's transactions keep the records consistent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/staff/clock.h"
#include "server/internal/staff/errors.h"
#include "server/internal/staff/schedule/schedule.h"
#include "server/internal/store/staffstore/store.h"

namespace morvalix::staff {

// How many staff runs may be under way at once when Options leave it open.
inline constexpr int kDefaultMaxActive = 2;
// The most next run times one preview lists.
inline constexpr int kMaxPreview = 10;

struct Options {
  store::staffstore::Store* Store = nullptr;
  // Missing: the wall clock.
  std::shared_ptr<staff::Clock> Clock;
  std::function<std::string()> NewID;
  // The staff folder: "staff" in the instance's data folder.
  std::string Dir;
  // Concurrent staff runs; 0 or less takes kDefaultMaxActive.
  int MaxActive = 0;
};

class Service {
 public:
  explicit Service(Options opts);

  const Options& options() const { return opts_; }

  // The schedule's next run times from now, each slot plus the routine's
  // start offset (none for an empty id): count of them (1 to kMaxPreview),
  // fewer when the schedule ends. An invalid schedule is ErrInvalid over
  // the schedule's own error.
  Result<std::vector<timefmt::Time>> PreviewSchedule(const std::string& routine_id, int count,
                                                     const schedule::Schedule& s) const;

 private:
  Options opts_;
};

}  // namespace morvalix::staff
