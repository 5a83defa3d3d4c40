/*
 * Serves the team suggestion routes: estimating, starting and stopping a job, viewing, applying or
 * undoing its result, and putting a suggestion aside. Handlers check the shape of the request,
 * make one service call with a context that carries the request's stop, and write the result as
 * JSON or an empty 204. Errors of the service meet in Fail, which tries a table of known causes,
 * then a missing runner, and leaves the rest to the general run replies. The helpers that read an
 * apply body answer a bad one themselves, while the smaller readers only return false and leave
 * the reply to the handler.
 */
#include "server/internal/httpapi/suggestionapi/suggestionapi.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "common/json/json.h"
#include "common/jsonread/parse.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/relay/hub.h"
#include "server/internal/teamsuggest/evidence/evidence.h"
#include "server/internal/teamsuggest/validation/validation.h"

namespace morvalix::httpapi::suggestionapi {
namespace {

// Holds no code text: the sentinel's own text is sent, so changing that text changes what clients
// receive.
struct Row {
  const Sentinel* err;
  int status;
};

// Each answers its own text as the code.
const Row kRows[] = {
    {&teamsuggest::ErrCostConfirmation, 409},
    {&teamsuggest::ErrStale, 409},
    {&teamsuggest::ErrSelection, 400},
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

// For calls whose success is a 200 with the value as JSON; routes that need another status or a
// hand-built body do not use it.
template <class T>
void answer(http::ResponseWriter& w, const Result<T>& r) {
  if (!r) return Fail(w, r.error());
  reply::JSON(w, 200, *r);
}

// The start body: unknown members are ignored, absent ones stay false and "".
bool read_start(const json::Value& v, teamsuggest::StartRequest& out) {
  if (!v.is_object()) return false;
  // Null is treated like an absent member, so {"confirm_cost":null} starts unconfirmed. A value of
  // another type, such as "true" in quotes, refuses the whole body.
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

// The fingerprint body of dismiss and snooze.
bool read_fingerprint(const json::Value& v, std::string& out) {
  // Stricter than the start body: here the fingerprint must be present, and neither null nor ""
  // will do.
  if (!v.is_object() || !v.contains("fingerprint") || !v["fingerprint"].is_string()) return false;
  out = v["fingerprint"].get<std::string>();
  return !out.empty();
}

// An apply body; a shape the schema refuses is a selection that cannot be
// carried out.
std::optional<teamsuggest::ApplyRequest> read_apply(http::ResponseWriter& w, http::Request& r) {
  // An empty optional means the reply has already been written, so callers must return without
  // writing another.
  auto body = reply::Decode(w, r);
  if (!body) {
    reply::Code(w, 400, "invalid_request");
    return std::nullopt;
  }
  // DecodeApply is given the ordered document that jsonread::parse builds, so the decoded body is
  // written out as text and parsed again.
  auto ordered = jsonread::parse(body->dump());
  if (!ordered) {
    reply::Code(w, 400, "invalid_request");
    return std::nullopt;
  }
  auto req = teamsuggest::DecodeApply(*ordered);
  // A refusal by the decoder goes through Fail and not the plain 400 above, so the client gets the
  // code of the cause, if the table knows it.
  if (!req) {
    Fail(w, req.error());
    return std::nullopt;
  }
  return std::move(*req);
}

void no_content(http::ResponseWriter& w, const Result<void>& r) {
  if (!r) return Fail(w, r.error());
  w.write_header(204);
}

}  // namespace

// The first matching row wins. The code is the text of the row's sentinel, not the message of err,
// so details added to an error on its way up do not reach the client through the table.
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
    // Only a folder named in full: a relative path would mean whatever the
    // server's own working folder makes of it.
    const std::string path = r.query("path");
    struct stat st{};
    // The order matters: stat runs only on an absolute path, and st is read only after stat has
    // filled it. Since stat follows symbolic links, a link to a folder is accepted as a folder.
    if (path.empty() || !std::filesystem::path(path).is_absolute() || ::stat(path.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      return reply::Code(w, 400, "invalid_request");
    }
    answer(w, service->EstimateFolder(request_context(r), path));
  });
  mux.handle("POST /v1/projects/{id}/team/suggest", [service](W& w, http::Request& r) {
    auto body = reply::Decode(w, r);
    teamsuggest::StartRequest req;
    // The body is tested before it is dereferenced. An empty object is enough to start: req then
    // keeps its defaults, unconfirmed and with no fingerprint.
    if (!body || !read_start(*body, req)) return reply::Code(w, 400, "invalid_request");
    answer(w, service->Start(request_context(r), r.path_value("id"), req));
  });
  mux.handle("POST /v1/projects/{id}/team/suggestion/{job}/stop", [service](W& w, http::Request& r) {
    auto s = service->Stop(request_context(r), r.path_value("id"), r.path_value("job"));
    if (!s) return Fail(w, s.error());
    // Three outcomes: an error means the stop itself failed, a set dispatch means the job is over
    // but the cancel was not delivered, and otherwise the job is returned with 200.
    if (s->dispatch) {
      // The job has ended either way: the answer says so beside the cancel
      // that could not go out.
      json::Writer out;
      // Gives {"code":"runner_unavailable","job":{...}}. The key is written first because
      // write_json adds only the value that belongs to it.
      out.begin_object().member("code", "runner_unavailable").key("job");
      write_json(out, s->job);
      out.end_object();
      return reply::JSONText(w, 503, out.str());
    }
    reply::JSON(w, 200, s->job);
  });

  mux.handle("GET /v1/projects/{id}/team/suggestion", [service](W& w, http::Request& r) {
    answer(w, service->View(request_context(r), r.path_value("id")));
  });
  mux.handle("POST /v1/projects/{id}/team/suggestion/apply", [service](W& w, http::Request& r) {
    auto req = read_apply(w, r);
    if (!req) return;
    answer(w, service->Apply(request_context(r), r.path_value("id"), *req));
  });
  mux.handle("POST /v1/projects/{id}/team/suggestion/template", [service](W& w, http::Request& r) {
    // Takes the same body as apply, but the selection is saved as a template and only the new id
    // is returned, with 201.
    auto req = read_apply(w, r);
    if (!req) return;
    auto id = service->SaveTemplate(request_context(r), r.path_value("id"), *req);
    if (!id) return Fail(w, id.error());
    json::Writer out;
    out.begin_object().member("template_id", *id).end_object();
    reply::JSONText(w, 201, out.take());
  });
  mux.handle("POST /v1/projects/{id}/team/suggestion/{job}/undo", [service](W& w, http::Request& r) {
    answer(w, service->Undo(request_context(r), r.path_value("id"), r.path_value("job")));
  });
  mux.handle("GET /v1/projects/{id}/team/workers/{worker}/profiles", [service](W& w, http::Request& r) {
    auto list = service->History(request_context(r), r.path_value("id"), r.path_value("worker"));
    if (!list) return Fail(w, list.error());
    json::Writer out;
    // The array is opened and closed outside the loop, so a worker without profiles answers [] and
    // not null.
    out.begin_array();
    for (const auto& p : *list) teamprofile::write_json(out, p);
    out.end_array();
    reply::JSONText(w, 200, out.take());
  });
  // Registers two routes that differ only in the last path segment and in the service call they
  // make.
  for (const char* action : {"dismiss", "snooze"}) {
    // Compared through string_view because == on two char pointers would compare addresses. The
    // result is worked out once at registration and captured by value, so the handler does not
    // depend on the loop variable.
    const bool dismiss = std::string_view(action) == "dismiss";
    mux.handle(std::string("POST /v1/projects/{id}/team/suggestion/") + action, [service, dismiss](W& w, http::Request& r) {
      auto body = reply::Decode(w, r);
      std::string fingerprint;
      if (!body || !read_fingerprint(*body, fingerprint)) return reply::Code(w, 400, "invalid_request");
      const auto ctx = request_context(r);
      const std::string id = r.path_value("id");
      // Both calls return the same result type, so one reply path serves them: 204 on success,
      // Fail otherwise.
      no_content(w, dismiss ? service->Dismiss(ctx, id, fingerprint) : service->Snooze(ctx, id, fingerprint));
    });
  }
}

}  // namespace morvalix::httpapi::suggestionapi
