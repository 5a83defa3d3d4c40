#include "server/internal/dbtool/dbtool.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/internal/dbtool/engine.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"

namespace morvalix::dbtool {
namespace {

using namespace std::chrono_literals;

std::string json_of(const Page& p) {
  json::Writer w;
  write(w, p);
  return w.str();
}

std::string code_of(const morvalix::Error& e) {
  const Error* rec = as_error(e);
  return rec ? rec->Code : "not a db error: " + e.message();
}

std::string detail_of(const morvalix::Error& e) {
  const Error* rec = as_error(e);
  return rec ? rec->Detail : "";
}

void exec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Cells, Rules) {
  json::Writer w;
  const std::vector<Cell> cells = {
      cell_int(9007199254740992),  cell_int(9007199254740993), cell_int(-9007199254740993),
      cell_float(1.5),             cell_float(std::nan("")),   cell_float(HUGE_VAL),
      cell_float(-HUGE_VAL),       cell_bytes("héllo"),        cell_bytes(std::string("\xff\x00\x01", 3)),
  };
  w.begin_array();
  for (const Cell& c : cells) write(w, c);
  w.end_array();
  EXPECT_EQ(w.str(), R"([9007199254740992,"9007199254740993","-9007199254740993",1.5,"NaN","+Inf","-Inf",)"
                     R"("héllo","\\xff0001"])");

  std::string bin(100, '\xfe');
  auto hex = std::get<std::string>(cell_bytes(bin));
  EXPECT_EQ(hex.size(), 2u + 128u);
  EXPECT_EQ(hex.substr(0, 4), "\\xfe");

  std::string long_text = std::string(3999, 'a') + "é" + "tail";
  auto clipped = std::get<std::string>(cell_text(long_text));
  EXPECT_EQ(clipped, std::string(3999, 'a') + "\u2026");
  EXPECT_EQ(std::get<std::string>(cell_text(std::string(4000, 'b'))), std::string(4000, 'b'));
}

TEST(Redact, PasswordThenUser) {
  const std::string dsn = "postgres://app:s3cret@db.example.com:5432/app";
  EXPECT_EQ(redact("role \"app\" with s3cret failed", dsn), "role \"\u2022\u2022\u2022\" with \u2022\u2022\u2022 failed");
  EXPECT_EQ(redact("nothing here", dsn), "nothing here");
  EXPECT_EQ(redact("app at /data/app.db", "/data/app.db"), "app at /data/app.db");
  EXPECT_EQ(redact("user app", "postgres://db.example.com/app"), "user app");
}

TEST(Fold, TurkishAndDottedLetters) {
  EXPECT_EQ(fold("İSTANBUL"), "istanbul");
  EXPECT_EQ(fold("ıstanbul"), "istanbul");
  EXPECT_EQ(fold("ÄBC"), "äbc");
}

TEST(ReturnsRows, FirstWordOrReturning) {
  const std::pair<std::string, bool> cases[] = {
      {"select 1", true},      {"  WITH x as (select 1) select * from x", true},
      {"select(1)", true},     {"pragma table_info(t)", true},
      {"values (1)", true},    {"insert into t values (1) returning id", true},
      {"update t set a = 1", false}, {"", false},
      {"(select 1)", false},   {"-- c\nselect 1", false},
      {"selection", false},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(returnsRows(sql), want) << sql;
}

class SQLite : public ::testing::Test {
 protected:
  void SetUp() override {
    file = dir.path + "/app.db";
    exec(file,
         "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, n INTEGER, note TEXT, flag BOOLEAN, data BLOB);"
         "CREATE TABLE loose (a TEXT);"
         "CREATE VIEW v AS SELECT id FROM items;"
         "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1200) "
         "INSERT INTO items (id, name, n, note) SELECT i, 'item ' || i, i % 20, CAST(i AS TEXT) FROM s;"
         "UPDATE items SET name = 'istanbul' WHERE id = 7;"
         "UPDATE items SET name = '50%_off' WHERE id = 8;"
         "UPDATE items SET name = '50xxoff' WHERE id = 9;"
         "UPDATE items SET note = NULL WHERE id = 10;"
         "UPDATE items SET flag = 1, data = X'" + std::string(200, 'F') + "', n = 9007199254740993 WHERE id = 11;");
    conn.Kind = "sqlite";
    conn.DSN = file;
    conn.Local = true;
  }
  testing::TempDir dir;
  std::string file;
  Conn conn;
  Service svc;
};

TEST_F(SQLite, TablesWithCountsAndViews) {
  auto t = svc.Tables(Context(), conn);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ((*t)[0].Name, "items");
  EXPECT_EQ((*t)[0].Rows, 1200);
  EXPECT_EQ((*t)[0].Schema, "main");
  EXPECT_EQ((*t)[1].Name, "loose");
  EXPECT_EQ((*t)[1].Rows, 0);
  EXPECT_TRUE((*t)[2].View);
  EXPECT_EQ((*t)[2].Rows, -1);
}

TEST_F(SQLite, RowsLimitsOrderAndTotal) {
  struct Case {
    std::int64_t limit, offset;
    std::size_t rows;
    std::int64_t first_id;
  };
  const Case cases[] = {{0, 0, 100, 1}, {1000, 0, 500, 1}, {10, -5, 10, 1}, {10, 1195, 5, 1196}};
  for (const Case& c : cases) {
    auto p = svc.Rows(Context(), conn, RowsQuery{.Table = "items", .Limit = c.limit, .Offset = c.offset});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Rows.size(), c.rows) << c.limit;
    EXPECT_EQ(std::get<std::int64_t>(p->Rows[0][0]), c.first_id);
    EXPECT_EQ(p->Total, 1200);
    EXPECT_FALSE(p->Truncated);
  }
  auto p = svc.Rows(Context(), conn, RowsQuery{.Table = "items", .Limit = 2, .Sort = "id", .Desc = true});
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<std::int64_t>(p->Rows[0][0]), 1200);
  ASSERT_EQ(p->Columns.size(), 6u);
  EXPECT_EQ(p->Columns[0].Type, "INTEGER");
  EXPECT_TRUE(p->Columns[0].PK);
  EXPECT_TRUE(p->Columns[1].Nullable);
  // Cells of the odd row: a boolean, 100 random bytes as hex, a big integer as text.
  auto odd = svc.Rows(Context(), conn, RowsQuery{.Table = "items", .Filters = {{"id", "eq", "11"}}});
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->Rows.size(), 1u);
  EXPECT_EQ(odd->Rows[0][4], Cell(true));
  EXPECT_EQ(odd->Rows[0][2], Cell(std::string("9007199254740993")));
  EXPECT_EQ(odd->Rows[0][5], Cell("\\x" + std::string(128, 'f')));
}

TEST_F(SQLite, Filters) {
  struct Case {
    std::vector<Filter> filters;
    std::int64_t total;
  };
  const Case cases[] = {
      // Numeric on an integer column: n takes 0..19, so n > 10 is 9 values of 60 rows each.
      {{{"n", "gt", "10"}}, 9 * 60},
      // Text on a text column: "9" > "10" lexically.
      {{{"note", "gt", "9"}}, 111 - 1},
      {{{"note", "lt", "10"}}, 1},
      {{{"name", "contains", "50%_off"}}, 1},
      {{{"name", "contains", "İSTANBUL"}}, 1},
      {{{"note", "null", ""}}, 1},
      {{{"note", "notnull", ""}, {"n", "eq", "0"}}, 60},
      {{{"name", "ne", "istanbul"}, {"name", "contains", "item 12"}}, 12},
  };
  for (const Case& c : cases) {
    auto p = svc.Rows(Context(), conn, RowsQuery{.Table = "items", .Filters = c.filters});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Total, c.total) << c.filters[0].Column << " " << c.filters[0].Op;
  }
}

TEST_F(SQLite, RowsRefusals) {
  struct Case {
    RowsQuery q;
    std::string code;
  };
  const Case cases[] = {
      {{.Table = "items", .Sort = "nope"}, "db_column_invalid"},
      {{.Table = "items", .Filters = {{"nope", "eq", "1"}}}, "db_column_invalid"},
      {{.Table = "items", .Filters = {{"id", "like", "1"}}}, "db_filter_invalid"},
      {{.Table = "missing"}, "db_table_not_found"},
  };
  for (const Case& c : cases) {
    auto p = svc.Rows(Context(), conn, c.q);
    ASSERT_FALSE(p);
    EXPECT_EQ(code_of(p.error()), c.code);
  }
}

TEST_F(SQLite, QueryRowsWritesAndTruncation) {
  auto ins = svc.Query(Context(), conn, "insert into loose (a) values ('x'), ('y') returning rowid");
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(ins->Rows.size(), 2u);
  EXPECT_EQ(ins->Affected, -1);

  auto upd = svc.Query(Context(), conn, "update loose set a = 'z'");
  ASSERT_TRUE(upd) << upd.error().message();
  EXPECT_EQ(json_of(*upd).substr(0, 50), R"({"columns":[],"rows":[],"total":-1,"affected":2,"t)");
  auto check = svc.Query(Context(), conn, "select count(*) from loose where a = 'z'");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Rows[0][0], Cell(std::int64_t{2}));

  auto many = svc.Query(Context(), conn, "select id from items limit 501");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->Rows.size(), 500u);
  EXPECT_TRUE(many->Truncated);
  EXPECT_EQ(many->Total, -1);
  auto exact = svc.Query(Context(), conn, "select id from items limit 500");
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->Truncated);

  auto bad = svc.Query(Context(), conn, "select nope from items");
  ASSERT_FALSE(bad);
  EXPECT_EQ(code_of(bad.error()), "db_query_failed");
  EXPECT_NE(detail_of(bad.error()).find("no such column"), std::string::npos);
}

// SQLite compiles only the first statement of a text; the rest is refused,
// not dropped unseen.
TEST_F(SQLite, SecondStatementIsRefused) {
  const std::string before = read_all(file);
  for (const std::string sql : {"SELECT 1; INSERT INTO loose VALUES ('x')", "select 1;select 2",
                                "update loose set a = 'y'; delete from items"}) {
    auto r = svc.Query(Context(), conn, sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(code_of(r.error()), "db_query_failed") << sql;
  }
  EXPECT_EQ(read_all(file), before);
  for (const std::string sql : {"select 1;", "select 1; -- done", "select 1 /* a */ ;  "}) {
    auto r = svc.Query(Context(), conn, sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
  }
}

// The server's own files are nobody's project database: refused by their
// path, by a climbing path and through a link, read-only or not.
TEST_F(SQLite, ServersOwnFilesAreRefused) {
  const std::string data = dir.path + "/data";
  std::filesystem::create_directories(data + "/sub");
  exec(data + "/morvalix.db", "CREATE TABLE memories (a TEXT); INSERT INTO memories VALUES ('private');");
  const std::string elsewhere = dir.path + "/elsewhere.db";
  exec(elsewhere, "CREATE TABLE t (a TEXT);");
  std::filesystem::create_symlink(data + "/morvalix.db", dir.path + "/link.db");
  Service guarded(Limits{}, DefaultTools(), {data, elsewhere});
  for (const std::string& path : {data + "/morvalix.db", data + "/sub/../morvalix.db", dir.path + "/link.db",
                                 elsewhere, dir.path + "/./elsewhere.db"}) {
    for (bool read_only : {true, false}) {
      Conn c = conn;
      c.DSN = path;
      c.ReadOnly = read_only;
      auto r = guarded.Query(Context(), c, "select count(*) from sqlite_master");
      ASSERT_FALSE(r) << path;
      EXPECT_EQ(code_of(r.error()), "db_file_refused") << path;
      EXPECT_FALSE(guarded.Tables(Context(), c)) << path;
    }
  }
  auto own = guarded.Query(Context(), conn, "select count(*) from items");
  ASSERT_TRUE(own) << own.error().message();
}

TEST_F(SQLite, ReadOnlyConnectionChangesNothing) {
  conn.ReadOnly = true;
  conn.Local = false;
  const std::string before = read_all(file);
  for (const std::string sql : {"update items set name = 'x'", "insert into loose values ('q') returning a",
                                "delete from items", "create table t2 (a)"}) {
    auto r = svc.Query(Context(), conn, sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(code_of(r.error()), "db_read_only") << sql << ": " << r.error().message();
  }
  EXPECT_EQ(read_all(file), before);
  auto rows = svc.Query(Context(), conn, "select count(*) from items");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->Rows[0][0], Cell(std::int64_t{1200}));
}

TEST_F(SQLite, FileNameCannotAddURIParameters) {
  // A file whose name holds a query part: opened as itself, never as
  // "app.db" with mode=rwc or another vfs.
  const std::string odd = dir.path + "/x.db?mode=rwc&vfs=memdb#%41";
  std::filesystem::copy_file(file, odd);
  conn.DSN = odd;
  auto r = svc.Query(Context(), conn, "select count(*) from items");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Rows[0][0], Cell(std::int64_t{1200}));
  conn.DSN = dir.path + "/absent.db?mode=rwc";
  auto missing = svc.Query(Context(), conn, "select 1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(code_of(missing.error()), "db_unreachable");
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/absent.db"));
}

TEST_F(SQLite, ExtensionsStayOff) {
  auto r = svc.Query(Context(), conn, "select load_extension('/nonexistent/libx')");
  ASSERT_FALSE(r);
  EXPECT_NE(detail_of(r.error()).find("not authorized"), std::string::npos) << r.error().message();
}

TEST_F(SQLite, ConfinedConnectionAttachesNoOtherFile) {
  const std::string other = dir.path + "/other.db";
  exec(other, "CREATE TABLE secrets(v TEXT); INSERT INTO secrets VALUES ('x');");
  const std::string attach = "ATTACH DATABASE '" + other + "' AS o";
  Conn confined = conn;
  confined.Confined = true;
  auto refused = svc.Query(Context(), confined, attach);
  ASSERT_FALSE(refused);
  EXPECT_EQ(code_of(refused.error()), "db_query_failed");
  // The user's own statements may still attach.
  auto allowed = svc.Query(Context(), conn, attach);
  EXPECT_TRUE(allowed) << allowed.error().message();
}

TEST_F(SQLite, TimeLimitInterruptsTheStatement) {
  Limits l;
  l.query = 300ms;
  Service quick(l);
  const auto start = std::chrono::steady_clock::now();
  auto r = quick.Query(Context(), conn,
                       "with recursive s(i) as (select 1 union all select i + 1 from s) select count(*) from s");
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "db_timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // The caller going away ends it the same way.
  auto [ctx, cancel] = Context().with_cancel();
  std::thread stopper([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto c = svc.Query(ctx, conn, "with recursive s(i) as (select 1 union all select i + 1 from s) select count(*) from s");
  stopper.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(code_of(c.error()), "db_timeout");
}

TEST_F(SQLite, StatusAndUnsupportedKinds) {
  EXPECT_EQ(svc.Status(Context(), conn), "ready");
  Conn gone = conn;
  gone.DSN = dir.path + "/deleted.db";
  EXPECT_EQ(svc.Status(Context(), gone), "missing");
  Conn my;
  my.Kind = "mysql";
  my.DSN = "mysql://u:p@localhost/x";
  EXPECT_EQ(svc.Status(Context(), my), "unknown");
  auto q = svc.Query(Context(), my, "select 1");
  ASSERT_FALSE(q);
  EXPECT_EQ(code_of(q.error()), "db_unsupported");
  Conn pg;
  pg.Kind = "postgres";
  pg.DSN = "postgres://u@127.0.0.1:1/x";
  EXPECT_EQ(svc.Status(Context(), pg), "stopped");
  pg.DSN = "postgres://u@[::1:5432/x";
  EXPECT_EQ(svc.Status(Context(), pg), "unknown");
}

class FakeVault : public Resolver {
 public:
  Result<Conn> Real(const std::string& id) override {
    if (id != "db-0123456789ab") return fail(std::string("vault entry missing"));
    auto c = discover::ParsePostgres("postgres://app:real@10.0.0.9:5432/prod");
    return *c;
  }
};

TEST(Connections, VaultLinesResolvedOrLost) {
  testing::TempDir dir;
  std::ofstream(dir.path + "/.env") << "A_URL=postgres://db-0123456789ab:k@127.0.0.1:7337/app\n"
                                       "B_URL=postgres://db-00000000000f:k@127.0.0.1:7337/app\n"
                                       "C_URL=mysql://u@localhost/x\n"
                                       "API_TOKEN=t\n";
  Service svc;
  FakeVault vault;
  auto list = svc.Connections(dir.path, &vault);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Target, "10.0.0.9:5432/prod");
  EXPECT_TRUE(list[0].ReadOnly);
  EXPECT_EQ(list[0].ID, discover::ID(list[0].Source, "10.0.0.9:5432/prod"));
  EXPECT_EQ(list[0].Vault, "db-0123456789ab");
  EXPECT_FALSE(list[0].VaultLost);
  EXPECT_TRUE(list[0].Supported);
  EXPECT_TRUE(list[1].VaultLost);
  EXPECT_EQ(list[1].Target, "localhost:7337/app");
  EXPECT_FALSE(list[2].Supported);

  auto none = svc.Connections(dir.path, nullptr);
  EXPECT_TRUE(none[0].VaultLost);

  auto entries = svc.VaultEntries(Context(), dir.path, &vault);
  ASSERT_TRUE(entries);
  json::Writer w;
  w.begin_array();
  for (auto& e : *entries) write(w, e);
  w.end_array();
  EXPECT_EQ(w.str(), R"([{"name":"A_URL","type":"postgres","status":"stored"},)"
                     R"({"name":"B_URL","type":"postgres","status":"missing"},)"
                     R"({"name":"C_URL","type":"mysql","status":"file"},)"
                     R"({"name":"API_TOKEN","type":"key","status":"file"}])");
  auto [done, cancel] = Context().with_cancel();
  cancel();
  EXPECT_FALSE(svc.VaultEntries(done, dir.path, &vault));
}

class DockerTools : public ::testing::Test {
 protected:
  void SetUp() override {
    standin = std::string(MORVALIX_SOURCE_DIR) + "/tests/support/standin";
    log = dir.path + "/docker.log";
    ::setenv("MORVALIX_DOCKER_LOG", log.c_str(), 1);
    conn.Kind = "postgres";
    conn.Name = "db";
    conn.Compose = "compose.yaml";
    conn.DSN = "postgres://app:hunter2@localhost:5433/app?sslmode=disable";
  }
  void TearDown() override { ::unsetenv("MORVALIX_DOCKER_LOG"); }
  Service with(Tools t) { return Service(Limits{}, std::move(t)); }
  testing::TempDir dir, project;
  std::string standin, log;
  Conn conn;
};

TEST_F(DockerTools, DockerStateAndComposeStart) {
  auto none = with(Tools{.docker = {"docker"}, .compose = {"docker-compose"}, .path = dir.path});
  EXPECT_EQ(none.Docker(Context()), "missing");
  auto s = none.Start(Context(), project.path, conn);
  ASSERT_FALSE(s);
  EXPECT_EQ(code_of(s.error()), "db_docker_missing");

  auto docker = with(Tools{.docker = {"/nonexistent/docker", "docker"}, .compose = {"docker-compose"},
                           .path = standin});
  EXPECT_EQ(docker.Docker(Context()), "ready");
  ASSERT_TRUE(docker.Start(Context(), project.path, conn));
  EXPECT_EQ(read_all(log), "info --format {{.ServerVersion}}\ncompose -f compose.yaml up -d db\n");

  std::ofstream(log + ".fail") << "password authentication failed for app with hunter2\n";
  auto failed = docker.Start(Context(), project.path, conn);
  ASSERT_FALSE(failed);
  EXPECT_EQ(code_of(failed.error()), "db_start_failed");
  EXPECT_EQ(detail_of(failed.error()),
            "pulling db\npassword authentication failed for \u2022\u2022\u2022 with \u2022\u2022\u2022\n");

  Conn plain = conn;
  plain.Compose.clear();
  auto unsupported = docker.Start(Context(), project.path, plain);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(code_of(unsupported.error()), "db_start_unsupported");
}

TEST_F(DockerTools, ComposeProgramPreferredAndRunInTheProject) {
  // A compose program that records its folder and arguments.
  const std::string compose = dir.path + "/docker-compose";
  std::ofstream(compose) << "#!/bin/sh\nprintf '%s %s\\n' \"$(pwd)\" \"$*\" >> \"$MORVALIX_DOCKER_LOG\"\n";
  std::filesystem::permissions(compose, std::filesystem::perms::owner_all);
  auto svc = with(Tools{.docker = {"docker"}, .compose = {"~/.no-such/docker-compose", compose}, .path = standin});
  ASSERT_TRUE(svc.Start(Context(), project.path, conn));
  EXPECT_EQ(read_all(log),
            std::filesystem::canonical(project.path).string() + " -f compose.yaml up -d db\n");
}

}  // namespace
}  // namespace morvalix::dbtool
