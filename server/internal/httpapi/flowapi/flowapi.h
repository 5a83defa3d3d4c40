// The routes of a project's UI test flows:
//   GET  /v1/projects/{id}/flows                                   the listing
//   POST /v1/projects/{id}/flows                                   a new file {name, yaml} -> 201 {"file"}
//   POST /v1/projects/{id}/flows/validate                          {"errors", "valid"}
//   POST /v1/projects/{id}/flows/run                               run one to its end -> the finished record
//   GET  /v1/projects/{id}/flows/runs?file=&platform=&limit=&offset=
//   GET  /v1/projects/{id}/flows/runs/{run_id}
//   GET  /v1/projects/{id}/flows/runs/{run_id}/screenshots/{ref}   image/png
//   POST /v1/projects/{id}/flows/runs/{run_id}/judge
//   POST /v1/projects/{id}/flows/runs/{run_id}/cancel              202
// Runs and judgements started here are the user's, each under a scope of its
// own (see UserScope), so user runs never block each other. The handlers
// keep no state; what Deps points at must outlive the mux.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/context/context.h"
#include "server/internal/flows/service/service.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/runs/service.h"
#include "server/internal/store/db/db.h"

namespace morvalix::httpapi::flowapi {

// The user's scope for a project's run or judgement; thread is the thread
// the request names, or empty.
using ScopeFn = std::function<Result<runs::Scope>(const Context& ctx, const std::string& project,
                                                  const std::string& thread)>;

struct Deps {
  std::shared_ptr<flows::service::Service> Service;
  ScopeFn Scope;
};

// Role "flow_user", access "full", the project's folder as Cwd, a fresh run
// id, and the named thread when it belongs to the project (else
// "flow_not_owner"; an unknown one "flow_not_found"), or a thread id of its
// own beginning "flow-user:".
Result<runs::Scope> UserScope(const Context& ctx, store::db::DB& db, flows::service::Service& svc,
                              const std::string& project, const std::string& thread);

// The HTTP status of a flow refusal.
int Status(const Error& err);

void Routes(http::Mux& mux, Deps d);

}  // namespace morvalix::httpapi::flowapi
