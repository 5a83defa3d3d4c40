// What one stage may ask of another. Each stage's component implements its
// part; the others reach it through the kernel (Service::lead(), roles(),
// lanes(), finish(), schedule()), never through the component's own header,
// so a stage's internals can change without the others being read again.
// Anything else a stage needs of another is a step of that stage, reached
// through the step table.
#pragma once

#include <string>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/runs/records.h"

namespace morvalix::work {

class Held;
class Tx;
struct Checkpoint;

// Who answers a block: as its category decides, or the user at once, for a
// failure the lead slot cannot route (its own run's, a tool that never
// started) and that no retry of the step would mend.
enum class BlockTo { kRouted, kUser };

class LeadOps {
 public:
  // The current checkpoint stops on the category: an infrastructure
  // interruption first waits for one more try at its step; in pipeline 2
  // the lead slot routes what the user need not answer; the rest waits for
  // the user's decision.
  virtual Result<void> Block(const Context& ctx, Tx& x, const std::string& category, const std::string& detail,
                             BlockTo to = BlockTo::kRouted) = 0;

 protected:
  ~LeadOps() = default;
};

class RolesOps {
 public:
  // A role run of the current checkpoint: its tree proved, the budget
  // checked, the lane marked busy and the run asked of the registry.
  virtual Result<void> Start(const Context& ctx, Tx& x, runs::RoleStart start) = 0;
  // A check run of the command on the current checkpoint's tree.
  virtual Result<void> Verify(const Context& ctx, Tx& x, const std::string& command) = 0;

 protected:
  ~RolesOps() = default;
};

class LanesOps {
 public:
  // The task's lane, after the plan tree's setup when it needs one; for no
  // task, the plan's own tree, which admission makes.
  virtual Result<void> Create(const Context& ctx, Tx& x, const std::string& task_id) = 0;
  // A lane whose re-test runs goes on, else the first queued lane is merged
  // into the plan branch.
  virtual Result<void> Integrate(const Context& ctx, Tx& x) = 0;

 protected:
  ~LanesOps() = default;
};

class FinishOps {
 public:
  // Final acceptance of a checked plan.
  virtual Result<void> Verified(const Context& ctx, Tx& x) = 0;

 protected:
  ~FinishOps() = default;
};

class ScheduleOps {
 public:
  // A dispatcher pass that never blocks; any number coalesce into one.
  virtual void Wake() = 0;
  // The pass run now, inside the caller's hold of the lock, for a caller
  // whose change must take effect before it returns (new limits, an
  // answer, a run's end); one asked while a pass runs follows it.
  virtual Result<void> Wake(const Context& ctx, Held& held) = 0;
  // A checkpoint's wait set or, for an empty reason, cleared; the caller
  // saves.
  virtual void SetWaiting(Tx& x, Checkpoint& c, const std::string& reason) = 0;

 protected:
  ~ScheduleOps() = default;
};

}  // namespace morvalix::work
