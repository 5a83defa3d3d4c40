/*
 * Puts the request screen's routes in front of the run service and the run history, turning HTTP
 * input into their arguments and their results into JSON. Routes binds each pattern to a handler,
 * which first resolves the project folder, then reads the body or the query, and only then calls a
 * service. The folder and decode helpers write their own refusal, so a handler just returns when
 * they yield nothing. Results go out as JSON with 200, while service and history errors go through
 * api_error. The handlers share one const Deps.
 */
#include "server/internal/httpapi/apiapi/apiapi.h"

#include <charconv>
#include <map>
#include <optional>

#include "common/jsonread/parse.h"
#include "common/jsonread/strict.h"
#include "common/jsonread/reader.h"
#include "common/text/text.h"
#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::httpapi::apiapi {
namespace {

using apitool::Project;
using jsonread::Null;
using jsonread::ObjectReader;
using jsonread::Unknown;
using DepsPtr = std::shared_ptr<const Deps>;

Context request_context(const http::Request& r) { return Context().with_stop(r.stop); }

void api_error(http::ResponseWriter& w, const Error& err) {
  // This sentinel is matched before the general conversion because it has a 404 code of its own.
  // For anything else, as_error supplies both the status and the JSON body.
  if (err.is(apitool::ErrRunNotFound)) return reply::Code(w, 404, "api_run_not_found");
  const apitool::Error e = apitool::as_error(err);
  reply::JSONText(w, apitool::Status(e), apitool::to_json(e));
}

void respond(http::ResponseWriter& w, const Result<std::string>& r) {
  if (!r) return api_error(w, r.error());
  reply::JSONText(w, 200, *r);
}

// The project the route names, as the service works on it; otherwise the
// refusal is written and nothing is returned.
std::optional<Project> folder(http::ResponseWriter& w, const http::Request& r, const Deps& d) {
  auto root = projectfolder::Find(w, r, *d.Projects, api_error);
  if (!root) return std::nullopt;
  return Project{.id = r.path_value("id"), .root = std::move(*root), .env_root = ""};
}

// A missing key, a null and an explicit "" all come back as the empty string, so callers cannot
// tell them apart.
std::string text(ObjectReader& r, std::string_view key) { return r.get_or<std::string>(key, "", Null::absent); }

Result<apitool::Header> read_header(const json::Ordered& v) {
  ObjectReader r(v, "header", Unknown::ignore);
  apitool::Header h{text(r, "name"), text(r, "value")};
  // The reads above return plain values, so a failure inside the reader shows only here. The
  // record must not be used before this check.
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return h;
}

// Nothing is required at this level: {"method":"GET","url":"/x"} reads with no headers, an empty
// body, no expected lines, and line and end at 0.
Result<apitool::Input> read_input(const json::Ordered& v) {
  ObjectReader r(v, "input", Unknown::ignore);
  apitool::Input in;
  in.method = text(r, "method");
  in.url = text(r, "url");
  in.headers = r.records("headers", read_header, Null::absent).value_or(std::vector<apitool::Header>{});
  in.body = text(r, "body");
  in.expect_lines = r.get_or<jsonread::Strings>("expectLines", {}, Null::absent);
  in.title = text(r, "title");
  in.line = r.get_or<std::int64_t>("line", 0, Null::absent);
  in.end = r.get_or<std::int64_t>("end", 0, Null::absent);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return in;
}

Result<apitool::Create> read_create(const json::Ordered& v) {
  ObjectReader r(v, "create", Unknown::ignore);
  apitool::Create c;
  c.file = text(r, "file");
  c.curl = text(r, "curl");
  // The nested object goes through read_input, the reader the update route uses too, so a change
  // there alters what both routes accept.
  c.request = r.record("request", read_input);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return c;
}

Result<apitool::RunInput> read_run_input(const json::Ordered& v) {
  ObjectReader r(v, "run input", Unknown::ignore);
  apitool::RunInput in;
  in.id = text(r, "id");
  in.env = text(r, "env");
  in.file = text(r, "file");
  in.request = text(r, "request");
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return in;
}

// Exactly one JSON value that reads as the record; anything else answers 400.
template <class F>
auto decode(http::ResponseWriter& w, const http::Request& r, F&& read) -> std::optional<
    typename std::invoke_result_t<F, const json::Ordered&>::value_type> {
  // Of two equal keys the later one counts: {"id":"a","id":"b"} reads as b.
  auto v = jsonread::parse(r.body, {.max_depth = reply::kMaxBodyDepth, .duplicates = jsonread::Duplicates::last_wins});
  // A bare null is valid JSON and would pass the parser, so it is refused by name. The text check
  // works on the raw body, not on the parsed value, and takes the same depth limit as the parser.
  if (v && !v->is_null() && jsonread::check_text(r.body, reply::kMaxBodyDepth)) {
    // When the record reader fails, control falls through to the 400 below; the reader's own
    // message is dropped.
    if (auto rec = read(*v)) return std::move(*rec);
  }
  reply::Code(w, 400, "invalid_request");
  return std::nullopt;
}

// The user's own run: writes to local hosts allowed, nobody asked.
void as_user(apitool::RunInput& in) {
  // read_run_input fills none of these three, so the request body has no say in them. They must be
  // set before the input is moved into the service.
  in.allow_write = true;
  in.initiator = apitool::Initiator{.kind = "user", .thread_id = ""};
  in.before_write = nullptr;
}

// Reads the whole text as one base-ten number. from_chars stops at the first character it cannot
// use, so the end pointer is compared too: "20" gives 20, "20x" gives nothing, and a number too
// big for 64 bits sets ec and gives nothing.
std::optional<std::int64_t> decimal(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Collects the history query from the URL. Nothing is returned as soon as one parameter is
// unusable, and the caller answers 400 for it; parameters with other names are ignored.
std::optional<apitool::history::Query> run_query(const http::Request& r, const std::string& project) {
  auto pairs = http::parse_query(r.raw_query);
  if (!pairs) return std::nullopt;
  std::map<std::string, std::vector<std::string>> q;
  // Values are grouped by key so that a repeated parameter can be noticed instead of one value
  // winning silently.
  for (auto& [k, v] : *pairs) q[k].push_back(std::move(v));
  // The outer optional is empty when the key is repeated, the inner one when it is missing. So
  // ?limit=5&limit=6 refuses the query, while leaving limit out selects the default.
  auto once = [&](const char* key) -> std::optional<std::optional<std::string>> {
    auto it = q.find(key);
    if (it == q.end()) return std::optional<std::string>{};
    if (it->second.size() != 1) return std::nullopt;
    return std::optional<std::string>{it->second[0]};
  };
  apitool::history::Query out;
  out.project = project;
  auto key = once("key");
  // The key is required. Trimming serves only the blank test: a key of spaces is refused, but an
  // accepted key is passed on with its spaces.
  if (!key || !*key || text::trim_space(**key).empty()) return std::nullopt;
  out.key = **key;
  auto env = once("env");
  if (!env) return std::nullopt;
  out.env = env->value_or("");
  auto limit = once("limit");
  if (!limit) return std::nullopt;
  out.limit = apitool::history::kDefaultLimit;
  if (*limit) {
    auto n = decimal(**limit);
    // Both bounds are inclusive, and a value outside them is refused rather than clamped: limit=0
    // answers 400.
    if (!n || *n < 1 || *n > apitool::history::kMaxLimit) return std::nullopt;
    out.limit = *n;
  }
  auto offset = once("offset");
  if (!offset) return std::nullopt;
  if (*offset) {
    auto n = decimal(**offset);
    if (!n || *n < 0) return std::nullopt;
    out.offset = *n;
  }
  return out;
}

void list(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto p = folder(w, r, d);
  if (p) respond(w, d.API->List(request_context(r), *p));
}

void request(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto p = folder(w, r, d);
  if (p) respond(w, d.API->Request(request_context(r), *p, r.query("id")));
}

void update(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto p = folder(w, r, d);
  if (!p) return;
  auto in = decode(w, r, read_input);
  // The id comes from the query string and the new content from the body, so the body cannot
  // redirect the update to another request.
  if (in) respond(w, d.API->Update(request_context(r), *p, apitool::Update{r.query("id"), std::move(*in)}));
}

void create(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto p = folder(w, r, d);
  if (!p) return;
  auto c = decode(w, r, read_create);
  if (c) respond(w, d.API->Create(request_context(r), *p, *c));
}

void one(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto p = folder(w, r, d);
  if (!p) return;
  auto in = decode(w, r, read_run_input);
  if (!in) return;
  // read_run_input accepts an empty id because the run-all route shares it, so the single run has
  // to insist on one here.
  if (in->id.empty()) return reply::Code(w, 400, "invalid_request");
  as_user(*in);
  respond(w, d.API->One(request_context(r), *p, std::move(*in)));
}

void all(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto p = folder(w, r, d);
  if (!p) return;
  auto in = decode(w, r, read_run_input);
  if (!in) return;
  as_user(*in);
  // A request named in the body is dropped rather than refused; id, env and file go through as
  // sent.
  in->request.clear();
  respond(w, d.API->All(request_context(r), *p, std::move(*in)));
}

// Joins two sources: the request list, read back out of the JSON that List returns, and the latest
// runs from the history. Without a history the map of latest runs stays empty and the tests are
// still listed.
void tests(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto p = folder(w, r, d);
  if (!p) return;
  const Context ctx = request_context(r);
  auto listed = d.API->List(ctx, *p);
  if (!listed) return api_error(w, listed.error());
  auto l = apitool::read_list(*listed);
  if (!l) return api_error(w, l.error());
  apitool::history::LatestRuns latest;
  if (d.History) {
    auto got = d.History->Latest(ctx, p->id);
    if (!got) return api_error(w, got.error());
    latest = std::move(*got);
  }
  reply::JSONText(w, 200, apitool::to_json(apitool::history::TestList(l->files, l->envs, l->failures, latest)));
}

void runs(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto p = folder(w, r, d);
  if (!p) return;
  // The project id in the query is the one from the resolved route, so a project parameter in the
  // URL has no effect.
  auto q = run_query(r, p->id);
  if (!q) return reply::Code(w, 400, "invalid_request");
  apitool::history::Page page;
  if (d.History) {
    auto got = d.History->List(request_context(r), *q);
    if (!got) return api_error(w, got.error());
    page = std::move(*got);
  } else {
    // The empty page still carries the paging that was asked for: ?key=k&limit=5&offset=10 gives a
    // page with limit 5 and offset 10.
    page.limit = q->limit;
    page.offset = q->offset;
  }
  reply::JSONText(w, 200, apitool::to_json(page));
}

void get_run(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto p = folder(w, r, d);
  if (!p) return;
  // This is the reply api_error gives for ErrRunNotFound, so clients handle a server without a
  // history like an unknown run.
  if (!d.History) return reply::Code(w, 404, "api_run_not_found");
  auto run = d.History->Get(request_context(r), p->id, r.path_value("run_id"));
  if (!run) return api_error(w, run.error());
  reply::JSONText(w, 200, apitool::to_json(*run));
}

}  // namespace

void Routes(http::Mux& mux, Deps d) {
  if (!d.API) d.API = std::make_shared<apitool::run::Service>(std::make_shared<apitool::run::Client>());
  // Each handler closure co-owns this one const copy, so the dependencies held in it live as long
  // as the mux keeps a route.
  auto deps = std::make_shared<const Deps>(std::move(d));
  using Handler = void (*)(http::ResponseWriter&, http::Request&, const Deps&);
  const std::pair<const char*, Handler> routes[] = {
      {"GET /v1/projects/{id}/api", list},
      {"GET /v1/projects/{id}/api/request", request},
      {"PUT /v1/projects/{id}/api/request", update},
      {"POST /v1/projects/{id}/api/request", create},
      {"POST /v1/projects/{id}/api/run", one},
      {"POST /v1/projects/{id}/api/run-all", all},
      {"GET /v1/projects/{id}/api/tests", tests},
      {"GET /v1/projects/{id}/api/runs", runs},
      {"GET /v1/projects/{id}/api/runs/{run_id}", get_run},
  };
  for (const auto& [pattern, handler] : routes) {
    // The handler pointer and deps are captured by value because the table above is gone once
    // Routes returns. The body limit is set on the GET routes as well.
    mux.handle(
        pattern, [deps, handler](http::ResponseWriter& w, http::Request& r) { handler(w, r, *deps); },
        http::max_body(reply::kMaxBody));
  }
}

}  // namespace morvalix::httpapi::apiapi
