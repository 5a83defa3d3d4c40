/*
 * Serves the HTTP API for a project's flows: listing and creating files, validating and running
 * them, and reading, judging or cancelling recorded runs. A handler takes its input from the path,
 * the query or a JSON body, calls the service held in Deps, and writes the reply. Failures from
 * those calls go through flow_error, which takes the status from the table in Status. Helpers that
 * return an empty optional after being handed the response writer have already replied, so their
 * callers just return. Routes binds the handlers to their patterns, and UserScope builds the scope
 * for a user's run, checking that a named thread belongs to the project.
 */
#include "server/internal/httpapi/flowapi/flowapi.h"

#include <charconv>
#include <optional>

#include "common/ids/ids.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "common/jsonread/strict.h"
#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::httpapi::flowapi {
namespace {

namespace service = flows::service;
namespace history = flows::history;
namespace flowfile = flows::flowfile;
using jsonread::Null;
using jsonread::ObjectReader;
using jsonread::Unknown;

Context request_context(const http::Request& r) { return Context().with_stop(r.stop); }

// One entry of the table in Status. It points to the sentinel, which must therefore outlive that
// static table.
struct Row {
  const Sentinel* err;
  int status;
};

// A flow error with a position answers with that position.
void flow_error(http::ResponseWriter& w, const Error& err) {
  // The whole positioned error becomes the body, while its code still selects the status.
  if (const auto* fe = flowfile::as_error(err)) {
    json::Writer jw;
    flowfile::write(jw, *fe);
    return reply::JSONText(w, Status(err), jw.str());
  }
  // The first sentinel with a status other than 500 wins, so an unmapped sentinel ahead of
  // history::ErrNotFound is passed over and the answer is 404 with the latter's text.
  for (const Sentinel* s : err.sentinels()) {
    if (int st = Status(Error(*s)); st != 500) return reply::Code(w, st, s->text);
  }
  // The client gets this fixed text and not err's own message.
  reply::Code(w, 500, service::ErrStorage.text);
}

// A missing key reads as "", so callers cannot tell it from an empty string. Check rd.finish()
// before using the values.
std::string text(ObjectReader& r, std::string_view key) { return r.get_or<std::string>(key, "", Null::absent); }

// Exactly one JSON object; anything else answers 400 "invalid_request".
std::optional<json::Ordered> body(http::ResponseWriter& w, const http::Request& r) {
  auto v = jsonread::parse(r.body, {.max_depth = reply::kMaxBodyDepth, .duplicates = jsonread::Duplicates::last_wins});
  // An array or a bare number can parse as valid JSON, so the object test is separate. The last
  // check runs on the raw body, not on the parsed value.
  if (v && v->is_object() && jsonread::check_text(r.body, reply::kMaxBodyDepth)) return std::move(*v);
  reply::Code(w, 400, "invalid_request");
  return std::nullopt;
}

// Accepts only a string that is entirely a base-ten 64-bit integer. "20" gives 20, while "", "+5",
// " 5" and a number out of range give nullopt.
std::optional<std::int64_t> decimal(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // For "20x" from_chars reports no error and stops at the x, so only the comparison with the end
  // rejects it.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void list(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto listed = d.Service->Flows(request_context(r), r.path_value("id"));
  if (!listed) return flow_error(w, listed.error());
  reply::JSONText(w, 200, service::encode(*listed));
}

// A missing name or yaml is not refused here: Create receives it as an empty string.
void create(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto v = body(w, r);
  if (!v) return;
  ObjectReader rd(*v, "flow", Unknown::ignore);
  const std::string name = text(rd, "name");
  const std::string yaml = text(rd, "yaml");
  if (!rd.finish()) return reply::Code(w, 400, "invalid_request");
  auto made = d.Service->Create(request_context(r), r.path_value("id"), name, yaml);
  if (!made) return flow_error(w, made.error());
  json::Writer jw;
  jw.begin_object().member("file", *made).end_object();
  reply::JSONText(w, 201, jw.str());
}

// The input of a validation or run, and the thread a run names.
std::optional<std::pair<flows::source::Input, std::string>> read_input(http::ResponseWriter& w,
                                                                       const http::Request& r) {
  auto v = body(w, r);
  if (!v) return std::nullopt;
  flows::source::Input in;
  // The same object is read twice, here for thread_id and then by read_json for the input. Unknown
  // keys must be ignored, or the input's own keys would count against this reader.
  ObjectReader rd(*v, "run", Unknown::ignore);
  const std::string thread = text(rd, "thread_id");
  if (!rd.finish() || !flows::source::read_json(*v, in)) {
    reply::Code(w, 400, "invalid_request");
    return std::nullopt;
  }
  return std::pair{std::move(in), thread};
}

// A flow with errors still answers 200, with "valid" false and the errors listed. Error statuses
// are left for an unreadable body or a failed folder lookup.
void validate(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto in = read_input(w, r);
  if (!in) return;
  const Context ctx = request_context(r);
  auto folder = d.Service->ProjectPath(ctx, r.path_value("id"));
  if (!folder) return flow_error(w, folder.error());
  // Only the project and its folder are filled in; a thread_id in the body is parsed but plays no
  // part in validation.
  runs::Scope scope;
  scope.ProjectID = r.path_value("id");
  scope.Cwd = *folder;
  const auto errors = d.Service->Validate(ctx, scope, in->first);
  json::Writer jw;
  jw.begin_object().key("errors").begin_array();
  for (const auto& e : errors) flowfile::write(jw, e);
  jw.end_array().member("valid", errors.empty()).end_object();
  reply::JSONText(w, 200, jw.str());
}

void run(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto in = read_input(w, r);
  if (!in) return;
  const Context ctx = request_context(r);
  auto scope = d.Scope(ctx, r.path_value("id"), in->second);
  if (!scope) return flow_error(w, scope.error());
  auto [record, err] = d.Service->Run(ctx, *scope, in->first);
  // Despite its name, err is a result: it tests false when Run failed, and only then is error()
  // read.
  if (!err) return flow_error(w, err.error());
  reply::JSONText(w, 200, history::encode(record));
}

// The run the route names, when it belongs to the route's project.
std::optional<history::Run> named_run(http::ResponseWriter& w, const http::Request& r, const Deps& d) {
  auto got = d.Service->History().Get(request_context(r), r.path_value("run_id"));
  if (!got) {
    flow_error(w, got.error());
    return std::nullopt;
  }
  // The lookup uses the run id alone, so the project is compared afterwards. A run of another
  // project gets the same 404 text as a missing one, which keeps its existence hidden.
  if (got->project_id != r.path_value("id")) {
    reply::Code(w, 404, history::ErrNotFound.text);
    return std::nullopt;
  }
  return std::move(*got);
}

void runs_list(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  history::Filter f;
  f.project = r.path_value("id");
  f.file = r.query("file");
  f.platform = r.query("platform");
  // Each query key is paired with the filter field it fills. An absent or empty value leaves the
  // field at its default, while "abc" ends the request with 400.
  for (auto [key, out] : {std::pair{"limit", &f.limit}, std::pair{"offset", &f.offset}}) {
    const std::string v = r.query(key);
    if (v.empty()) continue;
    auto n = decimal(v);
    if (!n) return reply::Code(w, 400, "invalid_request");
    *out = *n;
  }
  // Zero stands for the default page size, so an explicit limit=0 also lists up to 20 runs.
  if (f.limit == 0) f.limit = 20;
  auto got = d.Service->History().List(request_context(r), f);
  if (!got) return flow_error(w, got.error());
  json::Writer jw;
  jw.begin_object().key("runs").begin_array();
  for (const auto& run : *got) history::write(jw, run);
  jw.end_array().end_object();
  reply::JSONText(w, 200, jw.str());
}

void one_run(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  if (auto got = named_run(w, r, d)) reply::JSONText(w, 200, history::encode(*got));
}

void screenshot(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  // Goes first so that the run is known to belong to the project before its image is fetched.
  auto got = named_run(w, r, d);
  if (!got) return;
  auto png = d.Service->Screenshot(request_context(r), got->id, r.path_value("ref"));
  if (!png) return flow_error(w, png.error());
  // Headers must be set before write_header, since they precede the body on the wire.
  w.header().set("Content-Type", "image/png");
  w.header().set("Cache-Control", "no-store");
  w.write_header(200);
  w.write(*png);
}

void judge(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto v = body(w, r);
  if (!v) return;
  ObjectReader rd(*v, "judgement", Unknown::ignore);
  history::Decision dec;
  // The run comes from the route; a run_id key in the body is ignored as unknown.
  dec.run_id = r.path_value("run_id");
  dec.step = text(rd, "step");
  dec.status = text(rd, "status");
  dec.reason = text(rd, "reason");
  if (!rd.finish()) return reply::Code(w, 400, "invalid_request");
  const Context ctx = request_context(r);
  auto scope = d.Scope(ctx, r.path_value("id"), "");
  if (!scope) return flow_error(w, scope.error());
  auto judged = d.Service->Judge(ctx, *scope, std::move(dec));
  if (!judged) return flow_error(w, judged.error());
  reply::JSONText(w, 200, history::encode(*judged));
}

// Answers 202, meaning the request was accepted, not that the run has already ended. The project
// id goes to Cancel along with the run id, as named_run is not used here.
void cancel(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  const std::string id = r.path_value("run_id");
  if (auto done = d.Service->Cancel(request_context(r), r.path_value("id"), id); !done) {
    return flow_error(w, done.error());
  }
  json::Writer jw;
  jw.begin_object().member("run_id", id).end_object();
  reply::JSONText(w, 202, jw.str());
}

}  // namespace

// Maps an error to its HTTP status, with 500 for whatever has no row. A new sentinel needs a row
// here, or flow_error will answer with the generic storage text.
int Status(const Error& err) {
  static const Row rows[] = {
      {&history::ErrNotFound, 404},
      {&flowfile::ErrSchemaInvalid, 400},
      {&flowfile::ErrEnvMissing, 400},
      {&flowfile::ErrParse, 400},
      {&service::ErrUnsupported, 400},
      {&history::ErrNotOwner, 403},
      {&service::ErrExists, 409},
      {&service::ErrBusy, 409},
      {&service::ErrNotRunning, 409},
  };
  // A flow file error is compared by its code, any other by its message.
  const std::string code = flowfile::as_error(err) ? flowfile::as_error(err)->code : err.message();
  for (const Row& row : rows) {
    // Either the sentinel itself or equal text is enough, so a flow file error whose code equals
    // ErrParse's text gives 400 even if it does not wrap that sentinel.
    if (err.is(*row.err) || code == row.err->text) return row.status;
  }
  return 500;
}

Result<runs::Scope> UserScope(const Context& ctx, store::db::DB& db, service::Service& svc,
                              const std::string& project, const std::string& thread) {
  auto folder = svc.ProjectPath(ctx, project);
  if (!folder) return fail(folder.error());
  runs::Scope s;
  s.Role = "flow_user";
  s.Access = "full";
  s.ProjectID = project;
  s.Cwd = *folder;
  s.RunID = "flow-user:" + ids::newID();
  if (thread.empty()) {
    // Without a thread the fresh run id doubles as the thread id, and no database lookup is made.
    s.ThreadID = s.RunID;
    return s;
  }
  std::string owner;
  if (auto r = db.QueryRow(ctx, "SELECT project_id FROM threads WHERE id=$1", {thread}).Scan(owner); !r) {
    return fail(Error(history::ErrNotFound));
  }
  // A thread of project p2 named under p1 stops here with ErrNotOwner, which Status maps to 403.
  if (owner != project) return fail(Error(history::ErrNotOwner));
  s.ThreadID = thread;
  return s;
}

void Routes(http::Mux& mux, Deps d) {
  // Each registered lambda holds a copy of this pointer, so Deps lives as long as the handlers
  // that use it.
  auto deps = std::make_shared<const Deps>(std::move(d));
  using Handler = void (*)(http::ResponseWriter&, http::Request&, const Deps&);
  // The names in braces must match the path_value calls in the handlers: id, run_id and ref.
  const std::pair<const char*, Handler> routes[] = {
      {"GET /v1/projects/{id}/flows", list},
      {"POST /v1/projects/{id}/flows", create},
      {"POST /v1/projects/{id}/flows/validate", validate},
      {"POST /v1/projects/{id}/flows/run", run},
      {"GET /v1/projects/{id}/flows/runs", runs_list},
      {"GET /v1/projects/{id}/flows/runs/{run_id}", one_run},
      {"GET /v1/projects/{id}/flows/runs/{run_id}/screenshots/{ref}", screenshot},
      {"POST /v1/projects/{id}/flows/runs/{run_id}/judge", judge},
      {"POST /v1/projects/{id}/flows/runs/{run_id}/cancel", cancel},
  };
  for (const auto& [pattern, handler] : routes) {
    // A created file may hold 1 MiB, which its JSON string escapes past that.
    mux.handle(
        pattern, [deps, handler](http::ResponseWriter& w, http::Request& r) { handler(w, r, *deps); },
        http::max_body(4 * reply::kMaxBody));
  }
}

}  // namespace morvalix::httpapi::flowapi
