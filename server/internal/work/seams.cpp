// Steps of the engine that later work fills. Each says "nothing to do"
// here, so a dispatch pass runs its stages in order and starts no work the
// engine cannot yet carry through.
#include "server/internal/work/service.h"

namespace morvalix::work {

// The planned hand-off of a pipeline-2 task to its assignee: until it
// exists a new lane goes on without it.
Result<void> Service::plannedRoute(const Context&, Execution&, const contract::Task&) { return {}; }

}  // namespace morvalix::work
