// Shared by the route files of this package; not for other packages.
#pragma once

#include <memory>

#include "common/context/context.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/httpapi/threadapi/threadapi.h"

namespace morvalix::httpapi::threadapi {

using DepsPtr = std::shared_ptr<const Deps>;

// A request's work ends when its client goes away or the server stops.
inline Context request_context(const http::Request& r) { return r.context.with_stop(r.stop); }

void run_routes(http::Mux& mux, const DepsPtr& deps);
void provider_routes(http::Mux& mux, const DepsPtr& deps);
void thread_routes(http::Mux& mux, const DepsPtr& deps);
void attachment_routes(http::Mux& mux, const DepsPtr& deps);

}  // namespace morvalix::httpapi::threadapi
