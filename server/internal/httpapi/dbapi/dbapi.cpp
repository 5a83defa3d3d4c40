/*
 * Serves a project's database connections over HTTP: listing them with their status, reading
 * tables and rows, running statements, starting a database, and moving a connection into and out
 * of the vault. Handlers find the project folder first and, where the route names a connection,
 * discover the connections again to look it up by id, so nothing is remembered between requests.
 * Helpers that come back empty have already written the refusal. Database errors are answered by
 * dbError and vault errors by vaultError, each with its own codes.
 */
#include "server/internal/httpapi/dbapi/dbapi.h"

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "common/text/text.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/projects/projects.h"

namespace morvalix::httpapi::dbapi {
namespace {

using namespace std::chrono_literals;
using dbtool::Conn;

// The statement body is far smaller than the rows query's.
constexpr std::size_t kMaxStatementBody = 102400;
// Bounds the git call of in_history, which runs while the client waits for the preview.
constexpr auto kHistoryLimit = 3s;

Context request_context(const http::Request& r) { return Context().with_stop(r.stop); }

void dbError(http::ResponseWriter& w, const Error& err) {
  const dbtool::Error* e = dbtool::as_error(err);
  // An error that does not come from dbtool has no code or detail to pass on, so it gets a general
  // one.
  if (e == nullptr) return reply::Code(w, 500, "db_internal");
  static const std::map<std::string, int, std::less<>> status = {
      {"db_unsupported", 409},    {"db_dsn_invalid", 409},      {"db_start_unsupported", 409},
      {"db_docker_missing", 409}, {"db_table_not_found", 404},  {"db_column_invalid", 400},
      {"db_filter_invalid", 400}, {"db_query_failed", 400},     {"db_read_only", 403},
      {"db_unreachable", 502},    {"db_auth_failed", 502},      {"db_database_missing", 502},
      {"db_start_failed", 502},   {"db_timeout", 504},          {"db_file_refused", 403},
  };
  auto it = status.find(e->Code);
  json::Writer jw;
  jw.begin_object().member("code", e->Code);
  if (!e->Detail.empty()) jw.member("detail", e->Detail);
  jw.end_object();
  // A code without a row in the table is still sent by name, but with 500; a new code needs a row
  // only to get a better status.
  reply::JSONText(w, it == status.end() ? 500 : it->second, jw.str());
}

void vaultError(http::ResponseWriter& w, const Error& err) {
  if (err.is(vault::ErrUnsupported)) return reply::Code(w, 409, "db_vault_unsupported");
  if (err.is(vault::ErrAmbiguous)) return reply::Code(w, 409, "db_vault_ambiguous");
  if (err.is(vault::ErrTooLong)) return reply::Code(w, 409, "db_vault_too_long");
  if (err.is(vault::ErrMissing)) return reply::Code(w, 404, "db_vault_missing");
  // What matches none of the sentinels gets one general code, and the error's own text is not
  // sent.
  reply::Code(w, 500, "db_vault_failed");
}

// The project folder the route names; otherwise the refusal is written.
std::optional<std::string> folder(http::ResponseWriter& w, const http::Request& r, const Deps& d) {
  return projectfolder::Find(w, r, *d.Projects, reply::StoreError);
}

// The folder travels with the connection because starting it and the vault calls need both.
struct Found {
  std::string root;
  Conn conn;
};

// The project and the connection whose id the route names.
std::optional<Found> conn(http::ResponseWriter& w, const http::Request& r, const Deps& d) {
  auto root = folder(w, r, d);
  if (!root) return std::nullopt;
  const std::string id = r.path_value("conn");
  // The vault may be absent, in which case a null pointer is passed. The loop takes the element by
  // reference so that the match can be moved out; the list is not used again after that.
  for (Conn& c : d.DB->Connections(*root, d.Vault.get())) {
    if (c.ID == id) return Found{*root, std::move(c)};
  }
  reply::Code(w, 404, "db_conn_not_found");
  return std::nullopt;
}

// Writes the discovered members and the status into one object, which is why the object is opened
// and closed here and not by discover.
void write_view(json::Writer& w, const Conn& c, const std::string& status) {
  w.begin_object();
  dbtool::discover::write_members(w, c);
  w.member("status", status).end_object();
}

void view(http::ResponseWriter& w, const Conn& c, const std::string& status) {
  json::Writer jw;
  write_view(jw, c, status);
  reply::JSONText(w, 200, jw.str());
}

// Shared ending of the calls that return data: an error goes to dbError, a value is written by the
// dbtool::write overload for its type.
template <class T>
void answer(http::ResponseWriter& w, const Result<T>& r) {
  if (!r) return dbError(w, r.error());
  json::Writer jw;
  dbtool::write(jw, *r);
  reply::JSONText(w, 200, jw.str());
}

template <class T>
std::optional<T> member(const json::Value& v, const char* key) {
  // A missing key or a null gives T{} inside a filled optional, so callers may dereference at
  // once. A value of the wrong kind, such as text for limit, makes get throw, and the callers
  // catch that.
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return T{};
  return it->template get<T>();
}

std::optional<dbtool::RowsQuery> read_rows(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  try {
    // {"table":"t"} reads as an empty schema and sort, limit 0, offset 0, not descending and no
    // filters. The empty table name is refused by the caller, not here.
    dbtool::RowsQuery q;
    q.Schema = *member<std::string>(v, "schema");
    q.Table = *member<std::string>(v, "table");
    q.Limit = *member<std::int64_t>(v, "limit");
    q.Offset = *member<std::int64_t>(v, "offset");
    q.Sort = *member<std::string>(v, "sort");
    q.Desc = *member<bool>(v, "desc");
    auto f = v.find("filters");
    if (f != v.end() && !f->is_null()) {
      // Missing or null filters mean none, but any other non-array is an error, and a single item
      // that is not an object refuses the whole query.
      if (!f->is_array()) return std::nullopt;
      for (const json::Value& item : *f) {
        if (!item.is_object()) return std::nullopt;
        q.Filters.push_back(dbtool::Filter{*member<std::string>(item, "column"), *member<std::string>(item, "op"),
                                           *member<std::string>(item, "value")});
      }
    }
    return q;
  } catch (const json::Value::exception&) {
    return std::nullopt;
  }
}

void connections(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto root = folder(w, r, d);
  if (!root) return;
  const Context ctx = request_context(r);
  const std::vector<Conn> list = d.DB->Connections(*root, d.Vault.get());
  // One probe per connection, each writing its own slot, so the reply keeps
  // the discovery order whatever order the probes end in.
  std::vector<std::string> status(list.size());
  {
    // A jthread joins when destroyed, so the end of this block waits for all probes. They hold
    // status, list and ctx by reference, and status may be read only after the block.
    std::vector<std::jthread> probes;
    probes.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The index is captured by value because the loop goes on changing it while the thread runs.
      probes.emplace_back([&, i] { status[i] = d.DB->Status(ctx, list[i]); });
    }
  }
  bool stopped_compose = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].Compose.empty() && status[i] == "stopped") stopped_compose = true;
  }
  json::Writer jw;
  jw.begin_object().key("connections").begin_array();
  for (std::size_t i = 0; i < list.size(); ++i) write_view(jw, list[i], status[i]);
  jw.end_array();
  // Docker is asked about only when a connection with a Compose value is stopped; otherwise the
  // reply has no docker member.
  if (stopped_compose) jw.member("docker", d.DB->Docker(ctx));
  jw.end_object();
  reply::JSONText(w, 200, jw.str());
}

void tables(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto f = conn(w, r, d);
  if (f) answer(w, d.DB->Tables(request_context(r), f->conn));
}

void rows(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto f = conn(w, r, d);
  if (!f) return;
  auto body = reply::Decode(w, r);
  std::optional<dbtool::RowsQuery> q;
  if (body) q = read_rows(*body);
  if (!q || q->Table.empty()) return reply::Code(w, 400, "invalid_request");
  answer(w, d.DB->Rows(request_context(r), f->conn, *q));
}

void query(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto f = conn(w, r, d);
  if (!f) return;
  // The route itself admits bodies up to reply::kMaxBody, so the statement's own limit is tested
  // here: 102400 bytes pass, 102401 answer 400.
  if (r.body.size() > kMaxStatementBody) return reply::Code(w, 400, "invalid_request");
  auto body = reply::Decode(w, r);
  std::optional<std::string> sql;
  if (body && body->is_object()) {
    try {
      // If sql is not a string, get throws and the optional stays empty, which leads to the same
      // 400 as a missing or blank statement.
      sql = member<std::string>(*body, "sql");
    } catch (const json::Value::exception&) {
    }
  }
  if (!sql || text::trim_space(*sql).empty()) return reply::Code(w, 400, "invalid_request");
  // Trimming was only for the blank test; the statement is run as it was sent.
  answer(w, d.DB->Query(request_context(r), f->conn, *sql));
}

void start(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto f = conn(w, r, d);
  if (!f) return;
  const Context ctx = request_context(r);
  if (auto s = d.DB->Start(ctx, f->root, f->conn); !s) return dbError(w, s.error());
  // The status is asked for again after the start, so the reply shows what the connection reports
  // then and does not assume it is up.
  view(w, f->conn, d.DB->Status(ctx, f->conn));
}

void projectVault(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  auto root = folder(w, r, d);
  if (!root) return;
  json::Writer jw;
  jw.begin_object().key("connections").begin_array();
  // Connections are written without a status, so no database is probed, and the route also works
  // when there is no vault.
  for (const Conn& c : d.DB->Connections(*root, d.Vault.get())) dbtool::discover::write(jw, c);
  jw.end_array().key("keys").begin_array();
  for (const auto& k : dbtool::discover::Keys(*root)) dbtool::discover::write(jw, k);
  jw.end_array().end_object();
  reply::JSONText(w, 200, jw.str());
}

// Whether git has ever known the file: a committed password stays in the
// history after the line is moved out.
bool in_history(const http::Request& r, const std::string& root, const std::string& file) {
  // One commit is enough, so -1 stops at the first and any output means yes. With --all every ref
  // is searched, not just the current branch, and "--" makes git take the file as a path even if
  // it looks like an option. A git call that fails or runs out of time counts as no history.
  auto out = projects::RunGit(r.stop, kHistoryLimit, root, {"log", "--all", "-1", "--format=%h", "--", file});
  return out && !text::trim_space(*out).empty();
}

void previewVault(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  // Tested before the connection is looked up, so without a vault the answer is 409 even for an
  // unknown id.
  if (!d.Vault) return reply::Code(w, 409, "db_vault_unsupported");
  auto f = conn(w, r, d);
  if (!f) return;
  auto p = d.Vault->Preview(f->root, f->conn);
  if (!p) return vaultError(w, p.error());
  json::Writer jw;
  jw.begin_object().member("file", p->File).member("line", p->Line).member("before", p->Before);
  jw.member("after", p->After).member("history", in_history(r, f->root, f->conn.File)).end_object();
  reply::JSONText(w, 200, jw.str());
}

void toVault(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  if (!d.Vault) return reply::Code(w, 409, "db_vault_unsupported");
  auto f = conn(w, r, d);
  if (!f) return;
  auto m = d.Vault->Move(f->root, f->conn);
  if (!m) return vaultError(w, m.error());
  json::Writer jw;
  jw.begin_object().member("id", m->ID).key("leftover");
  // An empty list is written as null, not as [], so clients have to expect both null and an array.
  if (m->Leftover.empty()) {
    jw.null();
  } else {
    jw.begin_array();
    for (const std::string& k : m->Leftover) jw.string(k);
    jw.end_array();
  }
  jw.end_object();
  reply::JSONText(w, 200, jw.str());
}

void fromVault(http::ResponseWriter& w, http::Request& r, const Deps& d) {
  if (!d.Vault) return reply::Code(w, 409, "db_vault_unsupported");
  auto f = conn(w, r, d);
  if (!f) return;
  if (auto done = d.Vault->Restore(f->root, f->conn); !done) return vaultError(w, done.error());
  view(w, f->conn, d.DB->Status(request_context(r), f->conn));
}

}  // namespace

void Routes(http::Mux& mux, Deps d) {
  // A default service is made when none is given. This must come before the copy below, which is
  // const.
  if (!d.DB) d.DB = std::make_shared<const dbtool::Service>();
  auto deps = std::make_shared<const Deps>(std::move(d));
  using Handler = void (*)(http::ResponseWriter&, http::Request&, const Deps&);
  // The names in braces are the ones folder lookup and conn() ask path_value for, so renaming
  // {conn} here means renaming it there too.
  const std::pair<const char*, Handler> routes[] = {
      {"GET /v1/projects/{id}/vault", projectVault},
      {"GET /v1/projects/{id}/db/connections", connections},
      {"GET /v1/projects/{id}/db/{conn}/tables", tables},
      {"POST /v1/projects/{id}/db/{conn}/rows", rows},
      {"POST /v1/projects/{id}/db/{conn}/query", query},
      {"POST /v1/projects/{id}/db/{conn}/start", start},
      {"GET /v1/projects/{id}/db/{conn}/vault", previewVault},
      {"POST /v1/projects/{id}/db/{conn}/vault", toVault},
      {"DELETE /v1/projects/{id}/db/{conn}/vault", fromVault},
  };
  for (const auto& [pattern, handler] : routes) {
    // Each closure keeps its own function pointer and a share of deps, so nothing refers back to
    // this function's locals after it returns.
    mux.handle(
        pattern, [deps, handler](http::ResponseWriter& w, http::Request& r) { handler(w, r, *deps); },
        http::max_body(reply::kMaxBody));
  }
}

}  // namespace morvalix::httpapi::dbapi
