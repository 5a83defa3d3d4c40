#include "server/internal/httpapi/suggestionapi/suggestionapi.h"

#include <utility>

#include "common/json/json.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/relay/hub.h"
#include "server/internal/teamsuggest/evidence/evidence.h"
#include "server/internal/teamsuggest/validation/validation.h"

namespace morvalix::httpapi::suggestionapi {
namespace {

struct Row {
  const Sentinel* err;
  int status;
};

// Each answers its own text as the code.
const Row kRows[] = {
    {&teamsuggest::ErrCostConfirmation, 409},
    {&teamsuggest::ErrStale, 409},
    {&teamsuggest::validation::ErrModelUnavailable, 409},
    {&teamsuggest::validation::ErrQuotaUnavailable, 409},
    {&teamsuggest::evidence::ErrPathInvalid, 422},
    {&teamsuggest::evidence::ErrSymlink, 422},
    {&teamsuggest::evidence::ErrFileLimit, 422},
    {&teamsuggest::evidence::ErrFileInvalid, 422},
    {&teamsuggest::evidence::ErrGitLimit, 422},
    {&teamsuggest::evidence::ErrPackageLimit, 422},
};

Context request_context(const http::Request& r) { return Context().with_stop(r.stop); }

template <class T>
void answer(http::ResponseWriter& w, const Result<T>& r) {
  if (!r) return Fail(w, r.error());
  reply::JSON(w, 200, *r);
}

// The start body: unknown members are ignored, absent ones stay false and "".
bool read_start(const json::Value& v, teamsuggest::StartRequest& out) {
  if (!v.is_object()) return false;
  if (v.contains("confirm_cost") && !v["confirm_cost"].is_null()) {
    if (!v["confirm_cost"].is_boolean()) return false;
    out.confirm_cost = v["confirm_cost"].get<bool>();
  }
  if (v.contains("fingerprint") && !v["fingerprint"].is_null()) {
    if (!v["fingerprint"].is_string()) return false;
    out.fingerprint = v["fingerprint"].get<std::string>();
  }
  return true;
}

}  // namespace

void Fail(http::ResponseWriter& w, const Error& err) {
  for (const Row& r : kRows) {
    if (err.is(*r.err)) return reply::Code(w, r.status, r.err->text);
  }
  if (err.is(relay::ErrNoRunner)) return reply::Code(w, 503, "runner_unavailable");
  reply::RunError(w, err);
}

void Routes(http::Mux& mux, std::shared_ptr<Service> service) {
  using W = http::ResponseWriter;
  mux.handle("GET /v1/projects/{id}/team/suggestion/estimate", [service](W& w, http::Request& r) {
    answer(w, service->Estimate(request_context(r), r.path_value("id")));
  });
  mux.handle("GET /v1/team/suggestion/estimate", [service](W& w, http::Request& r) {
    const std::string path = r.query("path");
    if (path.empty()) return reply::Code(w, 400, "invalid_request");
    answer(w, service->EstimateFolder(request_context(r), path));
  });
  mux.handle("POST /v1/projects/{id}/team/suggest", [service](W& w, http::Request& r) {
    auto body = reply::Decode(w, r);
    teamsuggest::StartRequest req;
    if (!body || !read_start(*body, req)) return reply::Code(w, 400, "invalid_request");
    answer(w, service->Start(request_context(r), r.path_value("id"), req));
  });
  mux.handle("POST /v1/projects/{id}/team/suggestion/{job}/stop", [service](W& w, http::Request& r) {
    auto s = service->Stop(request_context(r), r.path_value("id"), r.path_value("job"));
    if (!s) return Fail(w, s.error());
    // The job has ended either way; a cancel that could not go out is the
    // caller's to know.
    if (s->dispatch) return Fail(w, *s->dispatch);
    reply::JSON(w, 200, s->job);
  });
}

}  // namespace morvalix::httpapi::suggestionapi
