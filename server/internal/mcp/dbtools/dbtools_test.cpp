/*
 * Drives the three tool handlers against the real database service on temporary SQLite files. Rig
 * creates the files and the call, and Fakes stands behind the call's interfaces, forwarding to the
 * service while it records statements and approval cards. A test sets the scope with chat() or
 * role(), sends JSON through query() or answer(), and then checks the reply, the recorded
 * statements, or the file itself through scalar(), which bypasses the tools.
 */
#include "server/internal/mcp/dbtools/dbtools.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "server/internal/runs/errors.h"
#include "tests/support/process.h"

namespace morvalix::mcp::dbtools {
namespace {

using Value = json::Value;

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Opening creates the file if it is absent, and the handle is closed before the service opens the
// same file.
void exec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // Freeing null does nothing, so the success path needs no branch.
  sqlite3_free(err);
  sqlite3_close(db);
}

// Gives an empty string when the statement cannot be prepared or has no row, so a broken check
// cannot pass for the count "0".
std::string scalar(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    // Copied before the finalize below, which ends the life of SQLite's text pointer.
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The real database service over SQLite files, the project list and the card.
struct Fakes : tool::Databases, tool::ProjectList, tool::Actions {
  dbtool::Service svc;
  std::string folder;
  std::vector<std::string> statements;  // every statement run, with its read-only flag
  std::vector<Value> cards;
  // Empty means the user approves; an error set here is returned for each later request until it
  // is changed.
  std::optional<Error> answer;

  std::vector<dbtool::Conn> Connections(const std::string& root, dbtool::Resolver* vault) override {
    return svc.Connections(root, vault);
  }
  std::string Status(const Context& ctx, const dbtool::Conn& c) override { return svc.Status(ctx, c); }
  morvalix::Result<dbtool::Page> Query(const Context& ctx, const dbtool::Conn& c, const std::string& sql) override {
    // Checked on each statement that passes, so no path through the handlers can leave out the
    // confinement.
    EXPECT_TRUE(c.Confined) << sql;
    statements.push_back((c.ReadOnly ? "ro " : "rw ") + sql);
    return svc.Query(ctx, c, sql);
  }
  morvalix::Result<std::vector<dbtool::Table>> Tables(const Context& ctx, const dbtool::Conn& c) override {
    EXPECT_TRUE(c.ReadOnly);
    return svc.Tables(ctx, c);
  }
  morvalix::Result<std::vector<store::Project>> Projects(const Context&) override {
    store::Project p;
    // Matches the ProjectID that Rig puts in the scope, so found() reaches the folder through the
    // project list.
    p.id = "p1";
    p.path = folder;
    return std::vector<store::Project>{p};
  }
  morvalix::Result<void> RequestAction(const Context&, const std::string&, const std::string& tool_name,
                                       const std::string&, const json::Ordered& detail) override {
    EXPECT_EQ(tool_name, "db_query");
    // Recorded before the answer is given, so a refused request counts as a card too.
    cards.emplace_back(detail);
    if (answer) return fail(*answer);
    return {};
  }
};

struct Rig {
  // Declared first and so destroyed last, after the service that works on files in this folder.
  testing::TempDir dir;
  std::shared_ptr<Fakes> f = std::make_shared<Fakes>();
  tool::Call call;
  std::string app, other;

  Rig() {
    f->folder = dir.path;
    app = dir.path + "/app.db";
    other = dir.path + "/other.db";
    // Table t gets ids 1 and 2 for 'a' and 'b'. The recursion adds a row while n is below 150, so
    // "many" holds 1 to 150, more than one answer may carry.
    exec(app, "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO t(name) VALUES ('a'), ('b');"
              "CREATE TABLE many(n INTEGER); WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM c WHERE n < "
              "150) INSERT INTO many SELECT n FROM c;");
    exec(other, "CREATE TABLE secrets(v TEXT);");
    write_file(dir.path + "/.env", "APP_DB=app.db\nOTHER_DB=other.db\n");
    // One object serves all three interfaces, so its records cover the whole call.
    call.Databases = f;
    call.Projects = f;
    call.Actions = f;
    call.Scope.RunID = "r1";
    call.Scope.ProjectID = "p1";
  }
  // A thread without a plan or task makes the scope a project chat; role() adds both, which takes
  // the call down the other path of query().
  void chat() { call.Scope.ThreadID = "c1"; }
  void role(const std::string& access) {
    call.Scope.ThreadID = "c1";
    call.Scope.PlanID = "pl1";
    call.Scope.TaskID = "t1";
    call.Scope.Access = access;
  }
  morvalix::Result<tool::Result> run(const tool::Definition& d, std::string_view args) {
    return d.Handle(Context(), call, args);
  }
  Value answer(const tool::Definition& d, std::string_view args, bool* is_error = nullptr) {
    auto r = run(d, args);
    EXPECT_TRUE(r.has_value()) << args;
    // Yields JSON null when there is nothing to parse, and leaves is_error as it was.
    if (!r || r->Content.empty()) return nullptr;
    if (is_error) *is_error = r->IsError;
    return Value::parse(r->Content[0].Text);
  }
  Value query(const Value& args, bool* is_error = nullptr) { return answer(Query(), args.dump(), is_error); }
};

TEST(DBTools, Definitions) {
  EXPECT_EQ(Connections().Name, "db_connections");
  EXPECT_TRUE(Connections().Annotations.empty());
  EXPECT_EQ(Query().Name, "db_query");
  // Pins the length of the description, so a change to its text has to update this number.
  EXPECT_EQ(tool::Chars(Query().Description), 336u);
  // Compares encoded text, so the order of the keys counts as well as their values.
  EXPECT_EQ(json::encode(Query().InputSchema),
            R"({"type":"object","properties":{"sql":{"type":"string"},"connection":{"type":"string"}},"required":["sql"],"additionalProperties":false})");
  EXPECT_EQ(Tables().Name, "db_tables");
  EXPECT_EQ(Tables().Annotations, (std::vector<std::pair<std::string, bool>>{{"readOnlyHint", true}}));
}

TEST(DBTools, ConnectionsWithTheirStatus) {
  Rig rig;
  Value v = rig.answer(Connections(), "{\"ignored\":true}");
  ASSERT_EQ(v.size(), 2u) << v.dump();
  EXPECT_EQ(v[0].at("name"), "APP_DB");
  EXPECT_EQ(v[0].at("kind"), "sqlite");
  EXPECT_EQ(v[0].at("status"), "ready");
  EXPECT_FALSE(v[0].contains("dsn"));
  // The working directory's own databases come first; without any, the project's.
  testing::TempDir outside;
  const std::string lane = outside.path + "/lane";
  // The database lies beside the lane folder, and the .env inside names it by its full path.
  exec(lane + ".db", "CREATE TABLE l(x)");
  write_file(lane + "/.env", "LANE_DB=" + lane + ".db\n");
  rig.call.Scope.Cwd = lane;
  v = rig.answer(Connections(), "{}");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].at("name"), "LANE_DB");
  // This folder is never created, so it yields no connections and the project's two come back.
  rig.call.Scope.Cwd = rig.dir.path + "/empty";
  EXPECT_EQ(rig.answer(Connections(), "{}").size(), 2u);
  rig.call.Scope.Cwd.clear();
  // With neither a directory nor a project, the answer is an empty array, not an error.
  rig.call.Scope.ProjectID.clear();
  EXPECT_EQ(rig.answer(Connections(), "{}"), Value::array());
}

TEST(DBTools, OutsideChatWritesNeedFullAccess) {
  Rig rig;
  rig.role("write");
  bool err = false;
  // The scope has "write" access and the connection is writable, yet the update must fail: only
  // "full" lifts the read-only flag.
  Value v = rig.query({{"sql", "update t set name = 'x'"}, {"connection", "APP_DB"}}, &err);
  EXPECT_TRUE(err);
  EXPECT_EQ(v.at("error"), "db_read_only") << v.dump();
  EXPECT_TRUE(v.contains("detail"));
  EXPECT_EQ(scalar(rig.app, "select count(*) from t where name = 'x'"), "0");

  // Names no connection, so the first ready one is used, and the unknown key "extra" is ignored.
  v = rig.query({{"sql", "select name from t order by id"}, {"extra", 1}}, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(v.at("rows"), (Value{{"a"}, {"b"}})) << v.dump();
  EXPECT_EQ(v.at("readOnly"), true);
  EXPECT_FALSE(v.contains("affected"));

  rig.role("full");
  v = rig.query({{"sql", "update t set name = 'x'"}, {"connection", "APP_DB"}}, &err);
  EXPECT_FALSE(err) << v.dump();
  // Both rows of t are changed. The "affected" member was absent from the read above.
  EXPECT_EQ(v.at("affected"), 2);
  EXPECT_FALSE(v.contains("readOnly"));
  EXPECT_EQ(scalar(rig.app, "select count(*) from t where name = 'x'"), "2");

  v = rig.query({{"sql", "select n from many"}}, &err);
  EXPECT_EQ(v.at("rows").size(), 100u);
  EXPECT_EQ(v.at("truncated"), true);

  // No other file can be attached, whatever the access.
  v = rig.query({{"sql", "attach database '" + rig.other + "' as o"}}, &err);
  EXPECT_TRUE(err);
  EXPECT_EQ(v.at("error"), "db_query_failed") << v.dump();
  // Side effects a read-only transaction does not stop need a writable run.
  rig.role("write");
  v = rig.query({{"sql", "select pg_read_file('/etc/passwd')"}}, &err);
  EXPECT_EQ(v.at("error"), "db_read_only") << v.dump();
  // The last statement recorded is the attach run with full access, marked "rw "; had this one
  // reached the service under "write" access, the last mark would be "ro ".
  EXPECT_EQ(rig.f->statements.back().substr(0, 3), "rw ") << "the refused statement was not run";
}

TEST(DBTools, OutsideChatRefusals) {
  Rig rig;
  rig.role("full");
  // These come back as errors, not as tool results: some do not decode to a string "sql", the
  // others leave it empty.
  for (std::string_view bad : {"null", R"({"sql":""})", R"({"sql":1})", "{}"}) {
    auto r = rig.run(Query(), bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().is(tool::ErrInvalid)) << bad;
  }
  bool err = false;
  EXPECT_EQ(rig.query({{"sql", "select 1"}, {"connection", "nope"}}, &err),
            (Value{{"detail", "call db_connections for the ids"}, {"error", "db_conn_not_found"}}));
  EXPECT_TRUE(err);
  Value v = rig.query({{"sql", "select * from missing"}}, &err);
  // An error from the service itself arrives as a tool result with a code, so the handler returned
  // normally.
  EXPECT_EQ(v.at("error"), "db_query_failed");
}

TEST(DBTools, PickByIdOrNameFirstMatchWins) {
  Rig rig;
  dbtool::Conn first, second, gone;
  first.ID = "db-000000000001";
  // This name equals the id of the second connection, so the lookup below must choose between a
  // name match and an id match.
  first.Name = "db-000000000002";
  second.ID = "db-000000000002";
  second.Name = "SECOND";
  // Supported, but its file does not exist, so it must be passed over when no name is given.
  gone = first;
  gone.Supported = true;
  gone.Kind = "sqlite";
  gone.DSN = rig.dir.path + "/absent.db";
  EXPECT_EQ(pick(Context(), *rig.f, {first, second}, "db-000000000002")->ID, first.ID);
  EXPECT_EQ(pick(Context(), *rig.f, {first, second}, "SECOND")->ID, second.ID);
  EXPECT_FALSE(pick(Context(), *rig.f, {first, second}, "db-000000000003"));

  // No name: the first supported connection that answers.
  auto found = rig.f->Connections(rig.dir.path, nullptr);
  ASSERT_EQ(found.size(), 2u);
  // The found connections are put in reverse, so picking "OTHER_DB" shows that the order of the
  // list decides.
  std::vector<dbtool::Conn> conns = {first, gone, found[1], found[0]};
  EXPECT_EQ(pick(Context(), *rig.f, conns, "")->Name, "OTHER_DB");
  EXPECT_FALSE(pick(Context(), *rig.f, {first, gone}, ""));
  rig.role("full");
  // The .env still names both databases, but neither answers any more, so nothing can be picked.
  std::filesystem::remove(rig.app);
  std::filesystem::remove(rig.other);
  bool err = false;
  Value v = rig.query({{"sql", "select 1"}}, &err);
  EXPECT_EQ(v, (Value{{"detail", "call db_connections for the ids"}, {"error", "db_conn_not_found"}}));
}

TEST(DBTools, ChatReadsAtOnceAndWritesAfterTheCard) {
  Rig rig;
  rig.chat();
  // One trailing semicolon is accepted; it does not make this a second statement.
  Value v = rig.query({{"sql", "select name from t where id = 1;"}});
  // The connection id is copied from the answer because the test does not fix it; every other
  // member is compared in full.
  EXPECT_EQ(v, (Value{{"columns", {"name"}}, {"connection", v.value("connection", "")}, {"readOnly", true},
                      {"rows", {{"a"}}}}));
  EXPECT_TRUE(rig.f->cards.empty());

  // Allowed: tried read-only, then run with the connection's own flags.
  rig.f->statements.clear();
  v = rig.query({{"sql", "insert into t(name) values ('c')"}, {"connection", "APP_DB"}});
  EXPECT_EQ(v.at("affected"), 1) << v.dump();
  EXPECT_FALSE(v.contains("readOnly"));
  ASSERT_EQ(rig.f->cards.size(), 1u);
  EXPECT_EQ(rig.f->cards[0], (Value{{"connection", "APP_DB"}, {"kind", "db.write"},
                                    {"sql", "insert into t(name) values ('c')"}}));
  // The order is the point: the read-only attempt fails on the write, then the approved run
  // repeats the same text with writing allowed.
  EXPECT_EQ(rig.f->statements, (std::vector<std::string>{"ro insert into t(name) values ('c')",
                                                         "rw insert into t(name) values ('c')"}));
  EXPECT_EQ(scalar(rig.app, "select count(*) from t where name = 'c'"), "1");

  // Refused: nothing written.
  rig.f->answer = Error(runs::ErrActionDenied);
  v = rig.query({{"sql", "insert into t(name) values ('d')"}});
  EXPECT_EQ(v, (Value{{"code", "action_denied"}}));
  EXPECT_EQ(scalar(rig.app, "select count(*) from t where name = 'd'"), "0");

  // A side effect a read-only transaction would not stop is never tried.
  rig.f->statements.clear();
  v = rig.query({{"sql", "select lo_export(1, '/tmp/x')"}});
  EXPECT_EQ(v, (Value{{"code", "action_denied"}}));
  // Empty shows both halves: no probe took place before the card, and nothing ran after the
  // refusal.
  EXPECT_TRUE(rig.f->statements.empty());
  EXPECT_EQ(rig.f->cards.back().at("sql"), "select lo_export(1, '/tmp/x')");
}

TEST(DBTools, ChatRefusals) {
  struct Case {
    std::string args, want;
  };
  // No case may raise a card. The missing table gets as far as the probe, but its error code is
  // not "db_read_only", so it is returned directly.
  const Case cases[] = {
      {"null", "invalid_request"},
      {R"({"sql":""})", "invalid_request"},
      {R"({"sql":"select 1","connection":"nope"})", "db_conn_not_found"},
      {R"({"sql":"select 1; select 2"})", "db_query_failed"},
      {R"({"sql":"begin; select 1"})", "db_query_failed"},
      {R"({"sql":"pragma journal_mode = wal"})", "db_query_failed"},
      {R"({"sql":"select 'a\\b'"})", "db_query_failed"},
      {R"({"sql":"select * from missing"})", "db_query_failed"},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case keeps cards and statements of one case out of the next.
    Rig rig;
    rig.chat();
    bool err = false;
    EXPECT_EQ(rig.answer(Query(), c.args, &err), (Value{{"code", c.want}})) << c.args;
    EXPECT_TRUE(err) << c.args;
    EXPECT_TRUE(rig.f->cards.empty()) << c.args;
  }
  Rig rig;
  rig.chat();
  EXPECT_EQ(rig.query({{"sql", "pragma table_info(t)"}}).at("readOnly"), true);
}

TEST(DBTools, TablesReadOnlyAndStrict) {
  Rig rig;
  // No thread is set here, yet the refusals below still have the chat form with "code".
  Value v = rig.answer(Tables(), R"({"connection":"APP_DB"})");
  ASSERT_TRUE(v.is_array()) << v.dump();
  ASSERT_EQ(v.size(), 2u);
  // Table t was created first, so the list does not follow the order of creation.
  EXPECT_EQ(v[0].at("name"), "many");
  // The key is matched without regard to case, while the unknown key "x" below is refused.
  EXPECT_EQ(rig.answer(Tables(), R"({"CONNECTION":"APP_DB"})").size(), 2u);
  EXPECT_EQ(rig.answer(Tables(), "{}").size(), 2u);
  for (std::string_view bad : {R"({"connection":"APP_DB","x":1})", "null", R"({"connection":1})"}) {
    EXPECT_EQ(rig.answer(Tables(), bad), (Value{{"code", "invalid_request"}})) << bad;
  }
  EXPECT_EQ(rig.answer(Tables(), R"({"connection":"nope"})"), (Value{{"code", "db_conn_not_found"}}));
  // The arguments are valid here, so the missing service is the one thing left to report.
  rig.call.Databases = nullptr;
  EXPECT_EQ(rig.answer(Tables(), "{}"), (Value{{"code", "db_internal"}}));
}

}  // namespace
}  // namespace morvalix::mcp::dbtools
