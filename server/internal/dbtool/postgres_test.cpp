// The PostgreSQL driver against a real server started for these tests.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <thread>

#include "server/internal/dbtool/dbtool.h"
#include "tests/support/postgres.h"

namespace morvalix::dbtool {
namespace {

using namespace std::chrono_literals;
using testing::Postgres;

std::string code_of(const morvalix::Error& e) {
  const Error* rec = as_error(e);
  return rec ? rec->Code : "not a db error: " + e.message();
}

class PG : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    server = Postgres::Start(&why).release();
    if (server == nullptr) {
      reason = new std::string(why);
      return;
    }
    server->psql(
        "CREATE SCHEMA s1;"
        "CREATE TABLE items (id int PRIMARY KEY, name varchar(40), n int, note text, big bigint, raw bytea,"
        " at timestamptz, d date, f float8);"
        "INSERT INTO items (id, name, n, note) SELECT i, 'item ' || i, i % 20, i::text FROM generate_series(1, 1200) i;"
        "UPDATE items SET name = 'Istanbul' WHERE id = 7;"
        "UPDATE items SET name = '50%_off' WHERE id = 8;"
        "UPDATE items SET name = '50xxoff' WHERE id = 9;"
        "UPDATE items SET note = NULL WHERE id = 10;"
        "UPDATE items SET big = 9007199254740993, raw = decode(repeat('fe', 100), 'hex'),"
        " at = '2024-03-04 05:06:07.25+00', d = '2024-03-04', f = 'NaN' WHERE id = 11;"
        "CREATE TABLE s1.other (a int);"
        "CREATE VIEW v AS SELECT id FROM items;"
        "CREATE TABLE loose (a text);"
        "ANALYZE;");
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    if (server == nullptr) return Postgres::unavailable(*reason);
    conn.Kind = "postgres";
    conn.Local = true;
    conn.DSN = server->url();
  }
  static Postgres* server;
  static std::string* reason;
  Conn conn;
  Service svc;
};

Postgres* PG::server = nullptr;
std::string* PG::reason = nullptr;

TEST_F(PG, TablesRequestedSchemaFirst) {
  conn.Schema = "s1";
  auto t = svc.Tables(Context(), conn);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->size(), 4u);
  EXPECT_EQ((*t)[0].Schema, "s1");
  EXPECT_EQ((*t)[0].Name, "other");
  EXPECT_EQ((*t)[1].Name, "items");
  EXPECT_EQ((*t)[1].Rows, 1200);
  EXPECT_EQ((*t)[3].Name, "v");
  EXPECT_TRUE((*t)[3].View);
}

TEST_F(PG, RowsPagesFiltersAndTypes) {
  auto p = svc.Rows(Context(), conn, RowsQuery{.Table = "items", .Limit = 0});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Rows.size(), 100u);
  EXPECT_EQ(p->Total, 1200);
  ASSERT_EQ(p->Columns.size(), 9u);
  EXPECT_EQ(p->Columns[1].Type, "character varying(40)");
  EXPECT_TRUE(p->Columns[0].PK);
  EXPECT_FALSE(p->Columns[0].Nullable);
  EXPECT_TRUE(p->Columns[1].Nullable);
  auto big = svc.Rows(Context(), conn, RowsQuery{.Schema = "public", .Table = "items", .Limit = 1000});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Rows.size(), 500u);
  EXPECT_FALSE(big->Truncated);

  struct Case {
    std::vector<Filter> filters;
    std::int64_t total;
  };
  const Case cases[] = {
      {{{"n", "gt", "10"}}, 9 * 60},
      {{{"note", "gt", "9"}}, 110},
      {{{"name", "contains", "50%_off"}}, 1},
      {{{"name", "contains", "istanbul"}}, 1},
      {{{"name", "contains", "item 1"}, {"note", "null", ""}}, 1},
      {{{"note", "notnull", ""}, {"id", "lt", "11"}}, 9},
  };
  for (const Case& c : cases) {
    auto r = svc.Rows(Context(), conn, RowsQuery{.Table = "items", .Filters = c.filters});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Total, c.total) << c.filters[0].Column << " " << c.filters[0].Op;
  }
  // Two "contains" and a "null" between them: only two placeholders.
  auto none = svc.Rows(Context(), conn,
                       RowsQuery{.Table = "items", .Filters = {{"name", "contains", "item"}, {"note", "null", ""},
                                                               {"name", "contains", "item 10"}}});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->Total, 1);

  const std::pair<RowsQuery, std::string> refused[] = {
      {{.Table = "items", .Sort = "nope"}, "db_column_invalid"},
      {{.Table = "items", .Filters = {{"n", "between", "1"}}}, "db_filter_invalid"},
      {{.Table = "nope"}, "db_table_not_found"},
      {{.Schema = "s1", .Table = "items"}, "db_table_not_found"},
  };
  for (const auto& [q, code] : refused) {
    auto r = svc.Rows(Context(), conn, q);
    ASSERT_FALSE(r);
    EXPECT_EQ(code_of(r.error()), code);
  }

  auto odd = svc.Query(Context(), conn, "select big, raw, at, d, f, n > 1 as yes from items where id = 11");
  ASSERT_TRUE(odd) << odd.error().message();
  json::Writer w;
  write(w, *odd);
  const std::string j = w.str();
  std::string hex;
  for (int i = 0; i < 64; ++i) hex += "fe";
  EXPECT_NE(j.find(R"(["9007199254740993","\\x)" + hex +
                   R"(","2024-03-04T05:06:07.25Z","2024-03-04","NaN",true])"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find(R"({"name":"big","type":"int8","pk":false,"nullable":false})"), std::string::npos) << j;
}

TEST_F(PG, QueryWritesOnlyWhereWritable) {
  auto ins = svc.Query(Context(), conn, "insert into loose values ('a'), ('b') returning a");
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(ins->Rows.size(), 2u);
  auto upd = svc.Query(Context(), conn, "update loose set a = 'c'");
  ASSERT_TRUE(upd) << upd.error().message();
  EXPECT_EQ(upd->Affected, 2);
  EXPECT_TRUE(upd->Columns.empty());
  EXPECT_EQ(server->psql("select string_agg(a, ',') from loose"), "c,c");

  // What discovery gives an address off this machine.
  Conn remote = conn;
  remote.Local = false;
  remote.ReadOnly = true;
  for (const std::string sql : {"update loose set a = 'x'", "insert into loose values ('x') returning a",
                                "create table t9 (a int)"}) {
    auto r = svc.Query(Context(), remote, sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(code_of(r.error()), "db_read_only") << sql;
    EXPECT_NE(as_error(r.error())->Detail, "") << sql;
  }
  EXPECT_EQ(server->psql("select string_agg(a, ',') from loose"), "c,c");
  EXPECT_EQ(server->psql("select count(*) from pg_tables where tablename = 't9'"), "0");

  auto many = svc.Query(Context(), conn, "select i from generate_series(1, 501) i");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->Rows.size(), 500u);
  EXPECT_TRUE(many->Truncated);
  auto bad = svc.Query(Context(), conn, "select nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(code_of(bad.error()), "db_query_failed");
  EXPECT_EQ(as_error(bad.error())->Detail, "column \"nope\" does not exist");
}

// A read-only transaction does not stop what these statements do (run a
// program, read a server file, end another session, run hidden text), so on
// a read-only connection they are refused before they reach the server.
TEST_F(PG, ReadOnlyRefusesStatementsThatReachPastTheDatabase) {
  PGconn* other = PQconnectdb(server->url().c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  const std::string pid = std::to_string(PQbackendPID(other));
  const std::string marker = ::testing::TempDir() + "/copy-program-ran-" + pid;
  Conn remote = conn;
  remote.Local = false;
  remote.ReadOnly = true;
  const std::string cases[] = {
      "select query_to_xml('select pg_terminate_backend(" + pid + ")', true, false, '')",
      "select query_to_xmlschema('select 1', true, false, '')",
      "select query_to_xml_and_xmlschema('select 1', true, false, '')",
      "copy (select 1) to program 'touch " + marker + "'",
      "select pg_read_file('postgresql.conf')",
      "select pg_terminate_backend(" + pid + ")",
  };
  for (const std::string& sql : cases) {
    auto r = svc.Query(Context(), remote, sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(code_of(r.error()), "db_read_only") << sql;
    EXPECT_EQ(as_error(r.error())->Detail, kSideEffectsDetail) << sql;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  PGresult* alive = PQexec(other, "select 1");
  EXPECT_EQ(PQresultStatus(alive), PGRES_TUPLES_OK) << PQerrorMessage(other);
  PQclear(alive);
  PQfinish(other);
  // A plain read on the same connection still runs.
  auto read = svc.Query(Context(), remote, "select count(*) from items");
  ASSERT_TRUE(read) << read.error().message();
}

// A notice carries whatever a statement put in it; none reaches standard
// error, the server's log.
TEST_F(PG, NoticesStayOutOfTheLog) {
  ::testing::internal::CaptureStderr();
  auto r = svc.Query(Context(), conn, "do $$ begin raise warning 'the value is %', 'n0t1ce-v4lue'; end $$");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(logged.find("n0t1ce-v4lue"), std::string::npos) << logged;
}

TEST_F(PG, LoginFailuresAndRedaction) {
  Conn wrong = conn;
  wrong.DSN = "postgres://app:wrong-pw@127.0.0.1:" + std::to_string(server->port()) + "/app";
  auto a = svc.Query(Context(), wrong, "select 1");
  ASSERT_FALSE(a);
  EXPECT_EQ(code_of(a.error()), "db_auth_failed");

  Conn missing = conn;
  missing.DSN = server->url("nodb");
  auto m = svc.Tables(Context(), missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(code_of(m.error()), "db_database_missing");

  Conn closed = conn;
  closed.DSN = "postgres://app:x@127.0.0.1:1/app";
  auto c = svc.Query(Context(), closed, "select 1");
  ASSERT_FALSE(c);
  EXPECT_EQ(code_of(c.error()), "db_unreachable");

  // The server's message names the user and the password: both are masked.
  auto r = svc.Query(Context(), conn,
                     std::string("select 1 from \"") + Postgres::kPassword + "\" where current_user = 'app'");
  ASSERT_FALSE(r);
  const std::string detail = as_error(r.error())->Detail;
  EXPECT_EQ(detail, "relation \"\u2022\u2022\u2022\" does not exist");
  auto u = svc.Query(Context(), conn, "select * from \"app_private\"");
  ASSERT_FALSE(u);
  EXPECT_EQ(as_error(u.error())->Detail, "relation \"\u2022\u2022\u2022_private\" does not exist");
}

TEST_F(PG, TimeLimitCancelsTheStatementOnTheServer) {
  Limits l;
  l.query = 1s;
  Service quick(l);
  const auto start = std::chrono::steady_clock::now();
  auto r = quick.Query(Context(), conn, "select pg_sleep(60)");
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "db_timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  std::string active;
  for (int i = 0; i < 50; ++i) {
    active = server->psql("select count(*) from pg_stat_activity where query = 'select pg_sleep(60)'");
    if (active == "0") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(active, "0");

  // The caller stopping ends it the same way.
  std::stop_source stop;
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto s = svc.Query(Context().with_stop(stop.get_token()), conn, "select pg_sleep(30)");
  stopper.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(code_of(s.error()), "db_timeout");
}

// The server itself ends a statement at the limit should the cancel request
// be lost, and an address off this machine reads in read-only transactions.
TEST_F(PG, SessionSettings) {
  Conn remote = conn;
  remote.Local = false;
  remote.ReadOnly = true;
  struct Case {
    const Conn* conn;
    std::string sql;
    std::string want;
  };
  const Case cases[] = {
      {&conn, "show statement_timeout", R"("rows":[["30s"]])"},
      {&remote, "show statement_timeout", R"("rows":[["30s"]])"},
      {&conn, "show default_transaction_read_only", R"("rows":[["off"]])"},
      {&remote, "show default_transaction_read_only", R"("rows":[["on"]])"},
  };
  for (const Case& c : cases) {
    auto r = svc.Query(Context(), *c.conn, c.sql);
    ASSERT_TRUE(r) << r.error().message();
    json::Writer w;
    write(w, *r);
    EXPECT_NE(w.str().find(c.want), std::string::npos) << c.sql << " " << w.str();
  }
}

TEST_F(PG, Status) {
  EXPECT_EQ(svc.Status(Context(), conn), "ready");
  Conn closed = conn;
  closed.DSN = "postgres://app@127.0.0.1:1/app";
  EXPECT_EQ(svc.Status(Context(), closed), "stopped");
}

}  // namespace
}  // namespace morvalix::dbtool
