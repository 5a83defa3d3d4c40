// The activity feed's wiring for the composition root: builds the feed over
// the chat activity store and the event bus with a resolver for each kind
// whose reader is given, starts it following the bus and registers its HTTP
// routes. Called once at start-up; the returned service must outlive the mux's
// handlers and be stopped (Stop, or destroyed) before the bus.
#pragma once

#include <memory>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/activity/activity.h"
#include "server/internal/activity/resolve/resolve.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/replay/buffer.h"
#include "server/internal/store/db/db.h"

namespace morvalix::activity::wire {

struct ActivityDependencies {
  store::db::DB* Database = nullptr;
  // A kind whose reader is null gets no resolver until its subsystem is
  // wired: Record refuses it (activity_kind_invalid) and listings skip it.
  resolve::Readers Readers;
  replay::Buffer* Events = nullptr;
};

// Follows the bus first and registers the routes only when that worked, so
// a failed start leaves no handler behind that refers to the service.
Result<std::unique_ptr<Service>> Activity(const Context& ctx, http::Mux& mux, const ActivityDependencies& deps);

}  // namespace morvalix::activity::wire
