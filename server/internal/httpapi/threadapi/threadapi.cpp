/*
 * Answers the run and provider routes and wires up the whole package. Routes checks the
 * dependencies, moves them into one shared constant Deps and hands that to the four route groups,
 * two of which are defined here. A handler decodes and checks the request, calls the run registry,
 * text source or provider list with a context tied to the request, and turns the result into a
 * reply. Requests refused by these checks never reach the registry. The handlers keep no state
 * between requests.
 */
#include "server/internal/httpapi/threadapi/threadapi.h"

#include <stdexcept>

#include "common/json/json.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/httpapi/threadapi/body.h"
#include "server/internal/httpapi/threadapi/routes.h"
#include "server/internal/runs/errors.h"
#include "server/internal/store/db/sqlite/pool.h"

namespace morvalix::httpapi::threadapi {

namespace {

// Ids such as "browser:1" start with this; DecisionAllowed accepts "allow_origin" for them alone.
constexpr std::string_view kBrowserRequestPrefix = "browser:";

void invalid(http::ResponseWriter& w) { reply::Code(w, 400, "invalid_request"); }

void serve_start(http::ResponseWriter& w, const http::Request& r, const Deps& d) {
  auto body = reply::Decode(w, r);
  if (!body) return invalid(w);
  // Fields keeps a reference to the decoded value, so body has to live as long as f. A body that
  // is not an object makes ok() false from the start.
  Fields f(*body);
  runs::StartRequest req;
  req.ClientRequestID = f.text("client_request_id");
  req.ThreadID = f.text("thread_id");
  req.Provider = f.text("provider");
  req.Model = f.text("model");
  req.Effort = f.text("effort");
  req.Text = f.text("text");
  req.AttachmentIDs = f.texts("attachment_ids");
  req.HistoryRefs = f.texts("history_refs");
  // Absent and null texts read as empty, so this one test also refuses a null provider. Model,
  // effort and both lists may be empty and are passed on that way.
  if (!f.ok() || req.ClientRequestID.empty() || req.ThreadID.empty() || req.Provider.empty() || req.Text.empty()) {
    return invalid(w);
  }
  Started s = d.Runs.Start(request_context(r), req);
  // A run that was recorded and then found no runner is still accepted: it
  // has already failed, and the client learns that from its events. Without
  // a run id nothing was recorded, so there is nothing to point the client at.
  const bool accepted = s.Err.has_value() || (s.Err.error().is(runs::ErrRunnerUnavailable) && !s.RunID.empty());
  // A run id alone is not enough: a run recorded as "run-8" that failed because its project is
  // missing still gets its error code here.
  if (!accepted) return reply::RunError(w, s.Err.error());
  json::Writer jw;
  jw.begin_object().member("run_id", s.RunID).end_object();
  reply::JSONText(w, 202, jw.str());
}

void serve_cancel(http::ResponseWriter& w, const http::Request& r, const Deps& d) {
  auto done = d.Runs.Cancel(request_context(r), r.path_value("id"));
  if (!done) return reply::RunError(w, done.error());
  // The run ends when the runner reports it cancelled.
  w.write_header(202);
}

void serve_permission(http::ResponseWriter& w, const http::Request& r, const Deps& d) {
  auto body = reply::Decode(w, r);
  if (!body) return invalid(w);
  Fields f(*body);
  PermissionAnswer answer;
  answer.Decision = f.text("decision");
  // Only an object with members sets Values. Absent, null and {} all leave it empty, and the
  // answer then goes through Respond; {"a":1} goes through RespondWithValues as text.
  if (const json::Value* values = f.find("values"); values && !values->is_null()) {
    if (!values->is_object()) return invalid(w);
    if (!values->empty()) answer.Values = json::encode(*values);
  }
  const std::string run_id = r.path_value("id");
  const std::string request_id = r.path_value("request_id");
  // Both checks come before the registry is called. A decision of the wrong type clears ok(), and
  // one that is absent or null reads as empty, which DecisionAllowed refuses.
  if (!f.ok() || !DecisionAllowed(request_id, answer.Decision)) return invalid(w);
  const Context ctx = request_context(r);
  auto done = answer.Values ? d.Runs.RespondWithValues(ctx, run_id, request_id, answer)
                            : d.Runs.Respond(ctx, run_id, request_id, answer.Decision);
  if (!done) return reply::RunError(w, done.error());
  w.write_header(204);
}

// The whole text of a run's prompt or a tool call's output, as {key: text}.
void serve_text(http::ResponseWriter& w, const Result<std::string>& text, std::string_view key) {
  if (!text) {
    // This has to be tested before the general store error, or a run or tool call without text
    // would be reported as a failure of the store.
    if (text.error().is(store::db::sqlite::ErrNoRows)) return reply::Code(w, 404, "not_found");
    return reply::StoreError(w, text.error());
  }
  json::Writer jw;
  jw.begin_object().member(key, *text).end_object();
  reply::JSONText(w, 200, jw.str());
}

// Both provider routes end here, so a plain list and a refreshed one are encoded alike. Statuses()
// may be null, and the entries then carry no status.
void serve_providers(http::ResponseWriter& w, const std::vector<contract::Provider>& list, const Providers& p) {
  auto body = providerstatus::EncodeProviders(list, p.Statuses());
  if (!body) return reply::StoreError(w, body.error());
  reply::JSONText(w, 200, *body);
}

}  // namespace

// The comparison is exact, so "Allow" is refused. "allow_origin" passes for "browser:1" but not
// for "q1".
bool DecisionAllowed(std::string_view request_id, std::string_view decision) {
  if (decision == "allow" || decision == "deny") return true;
  return decision == "allow_origin" && request_id.starts_with(kBrowserRequestPrefix);
}

// Each handler captures its own copy of the shared pointer, which keeps Deps alive for as long as
// the mux holds the handler.
void run_routes(http::Mux& mux, const DepsPtr& deps) {
  mux.handle("POST /v1/runs", [deps](http::ResponseWriter& w, http::Request& r) { serve_start(w, r, *deps); });
  mux.handle("POST /v1/runs/{id}/cancel",
             [deps](http::ResponseWriter& w, http::Request& r) { serve_cancel(w, r, *deps); });
  mux.handle("POST /v1/runs/{id}/permissions/{request_id}",
             [deps](http::ResponseWriter& w, http::Request& r) { serve_permission(w, r, *deps); });
  mux.handle("GET /v1/runs/{id}/prompt", [deps](http::ResponseWriter& w, http::Request& r) {
    serve_text(w, deps->Texts->RunPrompt(request_context(r), r.path_value("id")), "text");
  });
  mux.handle("GET /v1/runs/{id}/tools/{tool_call_id}/output", [deps](http::ResponseWriter& w, http::Request& r) {
    serve_text(w, deps->Texts->ToolOutput(request_context(r), r.path_value("id"), r.path_value("tool_call_id")),
               "output");
  });
}

void provider_routes(http::Mux& mux, const DepsPtr& deps) {
  mux.handle("GET /v1/providers", [deps](http::ResponseWriter& w, http::Request&) {
    serve_providers(w, deps->Providers->List(), *deps->Providers);
  });
  mux.handle("POST /v1/providers/refresh", [deps](http::ResponseWriter& w, http::Request& r) {
    auto list = deps->Providers->Refresh(request_context(r));
    // Whatever kept the refresh from working, the client gets the same 503; the error's text is
    // not passed on.
    if (!list) return reply::Code(w, 503, "runner_unavailable");
    serve_providers(w, *list, *deps->Providers);
  });
}

void Routes(http::Mux& mux, Deps deps) {
  // All checks run before the first route is registered, so a throw leaves the mux as it was. The
  // name in the message is that of the first missing dependency.
  auto need = [](bool present, std::string_view what) {
    if (!present) throw std::invalid_argument("threadapi: missing dependency " + std::string(what));
  };
  need(static_cast<bool>(deps.Runs.Start), "Runs.Start");
  need(static_cast<bool>(deps.Runs.Cancel), "Runs.Cancel");
  need(static_cast<bool>(deps.Runs.Respond), "Runs.Respond");
  need(static_cast<bool>(deps.Runs.RespondWithValues), "Runs.RespondWithValues");
  need(static_cast<bool>(deps.Runs.Move), "Runs.Move");
  need(deps.Threads != nullptr, "Threads");
  need(deps.Providers != nullptr, "Providers");
  need(deps.Files != nullptr, "Files");
  need(deps.Texts != nullptr, "Texts");
  // From here on deps is moved from; only shared may be used.
  auto shared = std::make_shared<const Deps>(std::move(deps));
  run_routes(mux, shared);
  provider_routes(mux, shared);
  thread_routes(mux, shared);
  attachment_routes(mux, shared);
}

}  // namespace morvalix::httpapi::threadapi
