/*
 * Each handler follows one route: found() turns the call's scope into a list of connections,
 * pick() takes one of them, and agents() makes the restricted copy that the database service runs
 * on. query() splits by scope: a project chat goes through chatQuery(), which may run a statement
 * twice with an approval in between, while other scopes run it once with a flag taken from their
 * access level. Failures leave as a plain error, as the body built by failed(), or as a chatops
 * result, so a caller must keep to the form of its scope.
 */
#include "server/internal/mcp/dbtools/dbtools.h"

#include "common/jsonread/reader.h"
#include "server/internal/dbtool/sqlcheck/sqlcheck.h"
#include "server/internal/mcp/chatops/chatops.h"

namespace morvalix::mcp::dbtools {
namespace {

constexpr std::string_view kConnectionsDescription =
    "List this project's databases (found in .env files and docker-compose). Each has an id for db_query, its "
    "engine, where it points (host:port/db or a file), whether it is read-only and whether it answers. User names "
    "and passwords are never shown.";
constexpr std::string_view kTablesDescription =
    "List one project connection's tables and views. connection is its id or name from db_connections (optional: "
    "first ready connection). Returns table metadata, never credentials.";
constexpr std::string_view kQueryDescription =
    "Runs one SQL statement on one of this project's databases and returns the rows, at most 100. connection is an "
    "id from db_connections, or the env key or compose service name; omitted, the first database that answers is "
    "used. Project chat writes wait for approval; other scopes need Full access. A write needs a writable local "
    "connection.";

constexpr std::string_view kConnectionsSchema = R"({"type":"object","properties":{},"additionalProperties":false})";
constexpr std::string_view kQuerySchema =
    R"({"type":"object","properties":{"sql":{"type":"string"},"connection":{"type":"string"}},"required":["sql"],"additionalProperties":false})";
constexpr std::string_view kTablesSchema =
    R"({"type":"object","additionalProperties":false,"properties":{"connection":{"type":"string"}}})";

constexpr std::string_view kPickHint = "call db_connections for the ids";

// A missing "sql" and an empty one both leave the field empty, so the handlers test for empty
// instead of for presence.
struct queryIn {
  std::string sql;
  std::string connection;
  std::vector<tool::Member> members() { return {{"sql", &sql}, {"connection", &connection}}; }
};

struct tablesIn {
  std::string connection;
  static void read(jsonread::ObjectReader& r, tablesIn& out) {
    // A missing key leaves the name empty, which pick() reads as "take the first ready
    // connection".
    if (auto v = r.opt<std::string>("connection")) out.connection = *v;
  }
};

// The tool error result outside chat: {"detail","error"}; an error of
// another kind is "db_internal".
tool::Result failed(const Error& err) {
  const dbtool::Error* d = dbtool::as_error(err);
  tool::Result r = tool::Text(json::encode(json::Value{{"detail", d != nullptr ? d->Detail : std::string()},
                                                       {"error", d != nullptr ? d->Code : std::string("db_internal")}}));
  r.IsError = true;
  return r;
}

// The connection as an agent's statement uses it.
dbtool::Conn agents(dbtool::Conn c, bool read_only) {
  c.ReadOnly = read_only;
  // The parameter is a copy, so the caller's connection keeps its own ReadOnly flag, which
  // chatQuery() still reads after the probe.
  c.Confined = true;
  return c;
}

// The answer of a statement: at most kMaxRows rows.
std::string queryOut(const dbtool::Conn& c, const dbtool::Page& p, bool read_only) {
  json::Writer w;
  w.begin_object().member("connection", c.ID);
  w.key("columns").begin_array();
  for (const dbtool::Column& col : p.Columns) w.string(col.Name);
  w.end_array();
  w.key("rows").begin_array();
  // With 150 rows in the page, 100 are written and "truncated" is set below; with exactly 100 and
  // no mark from the service, the member is left out.
  const std::size_t n = std::min(p.Rows.size(), kMaxRows);
  for (std::size_t i = 0; i < n; ++i) {
    w.begin_array();
    for (const dbtool::Cell& cell : p.Rows[i]) dbtool::write(w, cell);
    w.end_array();
  }
  w.end_array();
  // A negative count means the statement has none to report; zero is a real count and is written.
  if (p.Affected >= 0) w.member("affected", p.Affected);
  if (p.Truncated || p.Rows.size() > kMaxRows) w.member("truncated", true);
  if (read_only) w.member("readOnly", true);
  w.end_object();
  return w.take();
}

tool::Result chatAnswer(const dbtool::Conn& c, const dbtool::Page& p, bool read_only) {
  return chatops::Result(chatops::detail::generic(queryOut(c, p, read_only)));
}

Error notFound() { return dbtool::make_error("db_conn_not_found"); }

// The arguments are not looked at, so unknown keys do no harm. A null database service ends in
// found(), before Status is called on it.
morvalix::Result<tool::Result> connections(const Context& ctx, const tool::Call& call, std::string_view) {
  auto conns = found(ctx, call);
  if (!conns) return fail(conns.error());
  json::Writer w;
  w.begin_array();
  for (const dbtool::Conn& c : *conns) {
    w.begin_object();
    dbtool::discover::write_members(w, c);
    w.member("status", call.Databases->Status(ctx, c));
    w.end_object();
  }
  w.end_array();
  return tool::Text(w.take());
}

// Takes the decode result unopened, so that bad arguments are also answered in the chat form.
tool::Result chatQuery(const Context& ctx, const tool::Call& call, const morvalix::Result<queryIn>& in) {
  if (!in || in->sql.empty()) return chatops::Result(Error(tool::ErrInvalid));
  auto conns = found(ctx, call);
  if (!conns) return chatops::Result(conns.error());
  auto c = pick(ctx, *call.Databases, *conns, in->connection);
  if (!c) return chatops::Result(notFound());
  // Checked before the probe and the card, so the user is not asked to approve text that would be
  // refused anyway, such as "select 1; select 2".
  if (!dbtool::sqlcheck::Valid(in->sql)) return chatops::Result(dbtool::make_error("db_query_failed"));
  // A statement that acts outside the database even inside a read-only
  // transaction is not tried: it goes to the card like a write.
  if (!dbtool::sqlcheck::SideEffects(in->sql)) {
    // A plain read ends here without a card. A write fails with "db_read_only", and that code is
    // the signal to ask.
    auto probe = call.Databases->Query(ctx, agents(*c, true), in->sql);
    if (probe) return chatAnswer(*c, *probe, true);
    const dbtool::Error* e = dbtool::as_error(probe.error());
    // Only a write refused because of the probe's own flag goes on to the card. Other errors, such
    // as a missing table, and connections that are read-only themselves return at once.
    if (e == nullptr || e->Code != "db_read_only" || c->ReadOnly) return chatops::Result(probe.error());
  } else if (c->ReadOnly) {
    return chatops::Result(dbtool::make_error("db_read_only"));
  }
  // The card shows the same string that is run after approval, so what the user accepts is what
  // executes.
  const json::Value card{{"kind", "db.write"}, {"connection", c->Name}, {"sql", in->sql}};
  if (auto ok = chatops::Approve(ctx, call, "db_query", card); !ok) return chatops::Result(ok.error());
  // Both paths above have returned if the connection is read-only, so this run is writable. It
  // starts the statement afresh, since the probe either failed or was skipped.
  auto done = call.Databases->Query(ctx, agents(*c, c->ReadOnly), in->sql);
  if (!done) return chatops::Result(done.error());
  return chatAnswer(*c, *done, false);
}

morvalix::Result<tool::Result> query(const Context& ctx, const tool::Call& call, std::string_view raw) {
  auto in = tool::Decode<queryIn>(raw);
  // Tested before the decode result, so a missing service is reported even when the arguments are
  // bad too.
  if (!call.Databases) {
    if (tool::ProjectChat(call.Scope)) return chatops::Result(dbtool::make_error("db_internal"));
    return failed(dbtool::make_error("db_internal"));
  }
  if (tool::ProjectChat(call.Scope)) return chatQuery(ctx, call, in);
  if (!in) return fail(in.error());
  if (in->sql.empty()) return fail(Error(tool::ErrInvalid));
  auto conns = found(ctx, call);
  if (!conns) return fail(conns.error());
  auto c = pick(ctx, *call.Databases, *conns, in->connection);
  if (!c) return failed(dbtool::make_error("db_conn_not_found", std::string(kPickHint)));
  // Access "full" on a writable connection is the one case that gives false; "write" access still
  // runs read-only.
  const bool read_only = c->ReadOnly || call.Scope.Access != "full";
  if (read_only && dbtool::sqlcheck::SideEffects(in->sql)) {
    return failed(dbtool::make_error("db_read_only", std::string(dbtool::kSideEffectsDetail)));
  }
  auto page = call.Databases->Query(ctx, agents(*c, read_only), in->sql);
  // Database errors become a tool result with IsError set, while bad arguments and failed lookups
  // are returned as errors.
  if (!page) return failed(page.error());
  return tool::Text(queryOut(*c, *page, read_only));
}

// Answers in the chatops form in every scope, unlike query().
morvalix::Result<tool::Result> tables(const Context& ctx, const tool::Call& call, std::string_view raw) {
  auto in = chatops::Decode<tablesIn>(raw);
  if (!in) return chatops::Result(in.error());
  if (!call.Databases) return chatops::Result(dbtool::make_error("db_internal"));
  auto conns = found(ctx, call);
  if (!conns) return chatops::Result(conns.error());
  auto c = pick(ctx, *call.Databases, *conns, in->connection);
  if (!c) return chatops::Result(notFound());
  auto list = call.Databases->Tables(ctx, agents(*c, true));
  if (!list) return chatops::Result(list.error());
  json::Writer w;
  dbtool::write(w, *list);
  return chatops::Result(chatops::detail::generic(w.str()));
}

tool::Definition readOnly(tool::Definition d) {
  d.Annotations = {{"readOnlyHint", true}};
  return d;
}

}  // namespace

morvalix::Result<std::vector<dbtool::Conn>> found(const Context& ctx, const tool::Call& call) {
  if (!call.Databases) return fail(dbtool::make_error("db_internal"));
  dbtool::Resolver* vault = call.VaultResolver.get();
  // A working directory without databases is not final: the search goes on to the project's
  // folder.
  if (!call.Scope.Cwd.empty()) {
    auto here = call.Databases->Connections(call.Scope.Cwd, vault);
    if (!here.empty()) return here;
  }
  // Without a project the list is empty, not an error; db_query then reports that no connection
  // was found.
  if (!call.Projects || call.Scope.ProjectID.empty()) return std::vector<dbtool::Conn>{};
  auto list = call.Projects->Projects(ctx);
  if (!list) return fail(list.error());
  for (const store::Project& p : *list) {
    if (p.id == call.Scope.ProjectID && p.kind != "drafts") return call.Databases->Connections(p.path, vault);
  }
  return std::vector<dbtool::Conn>{};
}

std::optional<dbtool::Conn> pick(const Context& ctx, tool::Databases& db, const std::vector<dbtool::Conn>& conns,
                                 const std::string& name) {
  for (const dbtool::Conn& c : conns) {
    // Id and name are tested together on each entry, so an earlier entry's name beats a later
    // entry's id. A named connection is returned without asking for its status.
    if (!name.empty() && (c.ID == name || c.Name == name)) return c;
    // Supported comes first, so an unsupported connection is not probed.
    if (name.empty() && c.Supported && db.Status(ctx, c) == "ready") return c;
  }
  return std::nullopt;
}

const tool::Definition& Connections() {
  // Built once on first use and kept until the program ends, so callers may hold the reference.
  static const tool::Definition d =
      tool::Define("db_connections", std::string(kConnectionsDescription), kConnectionsSchema, connections);
  return d;
}

const tool::Definition& Query() {
  static const tool::Definition d = tool::Define("db_query", std::string(kQueryDescription), kQuerySchema, query);
  return d;
}

const tool::Definition& Tables() {
  static const tool::Definition d =
      readOnly(tool::Define("db_tables", std::string(kTablesDescription), kTablesSchema, tables));
  return d;
}

}  // namespace morvalix::mcp::dbtools
