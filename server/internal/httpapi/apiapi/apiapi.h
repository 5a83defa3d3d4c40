// The routes of a project's HTTP request screen:
//   GET  /v1/projects/{id}/api                 the request files, environments and parse problems
//   GET  /v1/projects/{id}/api/request?id=     one request with its last outcome
//   PUT  /v1/projects/{id}/api/request?id=     rewrite it (409 when the file moved on)
//   POST /v1/projects/{id}/api/request         append one, from an input or a curl line
//   POST /v1/projects/{id}/api/run             run one request
//   POST /v1/projects/{id}/api/run-all         run every request (of one file)
//   GET  /v1/projects/{id}/api/tests           the requests with expectations and their latest runs
//   GET  /v1/projects/{id}/api/runs?key=       a page of a test's run history
//   GET  /v1/projects/{id}/api/runs/{run_id}   one run in full
// Runs started here are the user's: writes to local hosts are allowed without
// approval. The handlers only find the project, decode and map errors; they
// keep no state, and what Deps points at must outlive the mux.
#pragma once

#include <memory>
#include <vector>

#include "common/context/context.h"
#include "server/internal/apitool/history/history.h"
#include "server/internal/apitool/run/service.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/httpapi/projectfolder/projectfolder.h"
#include "server/internal/store/team_types.h"

namespace morvalix::httpapi::apiapi {

using projectfolder::ProjectList;
using projectfolder::ProjectListOf;

struct Deps {
  std::shared_ptr<ProjectList> Projects;
  // Made here, without a history, when absent.
  std::shared_ptr<apitool::run::Service> API;
  // May be absent: no tests' runs, an empty page, no run found.
  std::shared_ptr<apitool::history::Store> History;
};

void Routes(http::Mux& mux, Deps d);

}  // namespace morvalix::httpapi::apiapi
