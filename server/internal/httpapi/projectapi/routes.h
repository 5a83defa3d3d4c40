// The route groups Routes registers, in its order; one file each.
#pragma once

#include <memory>

#include "server/internal/httpapi/http/http.h"
#include "server/internal/httpapi/projectapi/projectapi.h"

namespace morvalix::httpapi::projectapi {

using DepsPtr = std::shared_ptr<const Deps>;

void project_routes(http::Mux& mux, const DepsPtr& d);
void branch_routes(http::Mux& mux, const DepsPtr& d);
void team_template_routes(http::Mux& mux, const DepsPtr& d);
void project_team_routes(http::Mux& mux, const DepsPtr& d);

}  // namespace morvalix::httpapi::projectapi
