// The database screen through the real server: a project folder whose .env
// and compose files name a real PostgreSQL server (started by the test) and
// real SQLite files, browsed and queried through the routes. The databases
// are outside systems: their tables are made with psql and sqlite3, as the
// project's own migrations would.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/postgres.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace morvalix::e2e {
namespace {

using json = nlohmann::json;
using testing::Postgres;
using namespace std::chrono_literals;

constexpr const char* kBullets = "\u2022\u2022\u2022";

// Whether a host name's addresses are all loopback ones.
bool resolves_to_loopback(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &res) != 0) return false;
  bool loopback = res != nullptr;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) loopback = false;
  }
  ::freeaddrinfo(res);
  return loopback;
}

class DbTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    pg = Postgres::Start(&why).release();
    if (pg == nullptr) {
      reason = new std::string(why);
      return;
    }
    // The user's own database, which the screen finds and browses: the
    // product's routes read it and never write it, so its rows come from
    // psql as a user's application would make them.
    pg->psql(
        "CREATE TABLE items (id int PRIMARY KEY, name text, n int, note text, big bigint, raw bytea);"
        "INSERT INTO items (id, name, n, note) SELECT i, 'item ' || i, i % 20, i::text FROM generate_series(1, 1200) i;"
        "UPDATE items SET name = '50%_off' WHERE id = 8;"
        "UPDATE items SET name = '50xxoff' WHERE id = 9;"
        "UPDATE items SET note = NULL WHERE id = 10;"
        "UPDATE items SET big = 9007199254740993, raw = decode(repeat('fe', 100), 'hex') WHERE id = 11;"
        "CREATE TABLE notes (body text);");
  }
  static void TearDownTestSuite() {
    delete pg;
    pg = nullptr;
  }

  void SetUp() override {
    project_dir = dir.path + "/project";
    std::filesystem::create_directories(project_dir + "/data");
    outside = dir.path + "/outside.db";
    testing::sql(project_dir + "/data/app.db",
                 "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, n INTEGER, note TEXT);"
                 "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1200) "
                 "INSERT INTO items SELECT i, 'item ' || i, i % 20, CAST(i AS TEXT) FROM s;"
                 "UPDATE items SET name = 'istanbul' WHERE id = 7;"
                 "UPDATE items SET name = '50%_off' WHERE id = 8;"
                 "UPDATE items SET name = '50xxoff' WHERE id = 9;"
                 "UPDATE items SET note = NULL WHERE id = 10;"
                 "CREATE TABLE loose (a TEXT);");
    testing::sql(outside, "CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('keep');");
    stopped_port = testing::free_loopback_port();
    std::string env = "SQLITE_URL=sqlite:///data/app.db\nOUTSIDE_DB=../outside.db\nSHOP_URL=mysql://shop:pw@localhost/shop\n"
                      "API_SECRET=one\nAPI_SECRET=two\n";
    if (pg != nullptr) {
      env = "DATABASE_URL=" + pg->url() + "?schema=s1&connection_limit=5\n" +
            "WRONG_URL=postgres://app:wrong@127.0.0.1:" + std::to_string(pg->port()) + "/other\n" +
            "NODB_URL=" + pg->url("nodb") + "\n" + env;
      char host[256] = {};
      ::gethostname(host, sizeof host - 1);
      // The machine's own name is not a local address: such a connection
      // may only read, even though it reaches the same server.
      if (resolves_to_loopback(host)) env += "REMOTE_URL=" + pg->url("app", host) + "\n";
    }
    put(".env", env);
    put(".env.example", "EXAMPLE_URL=postgres://u@localhost/x\n");
    put(".envrc", "RC_URL=postgres://u@localhost/y\n");
    put("a/b/.env", "DEEP_URL=postgres://u@localhost/z\n");
    put("compose.yaml",
        "services:\n"
        "  db:\n    image: postgres:15\n    ports: [\"" + std::to_string(pg ? pg->port() : 1) + ":5432\"]\n"
        "    environment:\n      POSTGRES_USER: app\n      POSTGRES_PASSWORD: " + Postgres::kPassword + "\n"
        "      POSTGRES_DB: app\n"
        "  cache:\n    image: postgres:15\n    ports: [\"" + std::to_string(stopped_port) + ":5432\"]\n"
        "    environment: [POSTGRES_PASSWORD=cache-pw-9]\n");
  }

  void start(bool docker) {
    testing::Env env{{"MORVALIX_DOCKER_LOG", docker_log.path + "/docker.log"},
                     {"MORVALIX_DOCKER_SEARCH", docker ? std::string(MORVALIX_STANDIN_PATH) : empty.path}};
    s = testing::start_server(MORVALIX_SERVER_BIN, dir, env);
    auto created = s.call("POST", "/v1/projects", json{{"path", project_dir}}.dump());
    ASSERT_EQ(created.status, 201) << created.body;
    project = json::parse(created.body).at("id").get<std::string>();
    auto listed = s.call("GET", "/v1/projects/" + project + "/db/connections");
    ASSERT_EQ(listed.status, 200) << listed.body;
    connections = json::parse(listed.body);
    docker_state = connections.value("docker", "");
  }

  void put(const std::string& rel, const std::string& data) {
    std::filesystem::path p = std::filesystem::path(project_dir) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }

  json conn(const std::string& name) {
    for (const json& c : connections["connections"]) {
      if (c["name"] == name) return c;
    }
    ADD_FAILURE() << "no connection " << name << " in " << connections.dump();
    return json::object();
  }

  testing::Response post(const std::string& name, const std::string& route, const json& body) {
    return s.call("POST", "/v1/projects/" + project + "/db/" + conn(name).value("id", "x") + "/" + route, body.dump());
  }

  json ok(const testing::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  void need_pg() {
    if (pg == nullptr) return Postgres::unavailable(*reason);
  }

  static Postgres* pg;
  static std::string* reason;
  testing::TempDir dir, docker_log, empty;
  std::string project_dir, outside, project, docker_state;
  int stopped_port = 0;
  json connections;
  testing::StartedServer s;
};

Postgres* DbTool::pg = nullptr;
std::string* DbTool::reason = nullptr;

TEST_F(DbTool, ConnectionsFoundWithStatus) {
  start(false);
  std::vector<std::string> names;
  for (const json& c : connections["connections"]) names.push_back(c["name"]);
  std::vector<std::string> want = {"SQLITE_URL", "OUTSIDE_DB", "SHOP_URL", "cache"};
  if (pg != nullptr) {
    want.insert(want.begin(), {"DATABASE_URL", "WRONG_URL", "NODB_URL"});
    if (connections.dump().find("REMOTE_URL") != std::string::npos) want.insert(want.begin() + 6, "REMOTE_URL");
  }
  // The compose "db" service is the same address as DATABASE_URL; the
  // example, .envrc and two-levels-down files are not read.
  EXPECT_EQ(names, want) << connections.dump();
  EXPECT_EQ(docker_state, "missing");
  EXPECT_EQ(connections.dump().find(Postgres::kPassword), std::string::npos);

  json my = conn("SHOP_URL");
  EXPECT_EQ(my["supported"], false);
  EXPECT_EQ(my["status"], "unknown");
  json cache = conn("cache");
  EXPECT_EQ(cache["status"], "stopped");
  EXPECT_EQ(cache["compose"], "compose.yaml");
  EXPECT_EQ(cache["target"], "localhost:" + std::to_string(stopped_port) + "/postgres");
  json out = conn("OUTSIDE_DB");
  EXPECT_EQ(out["local"], false);
  EXPECT_EQ(out["readOnly"], true);
  EXPECT_EQ(conn("SQLITE_URL")["status"], "ready");
  if (pg != nullptr) {
    json main = conn("DATABASE_URL");
    EXPECT_EQ(main["target"], "localhost:" + std::to_string(pg->port()) + "/app");
    EXPECT_EQ(main["local"], true);
    EXPECT_EQ(main["readOnly"], false);
    EXPECT_EQ(main["secret"], "file");
    EXPECT_EQ(main["status"], "ready");
    EXPECT_EQ(main["supported"], true);
  }

  auto vault = ok(s.call("GET", "/v1/projects/" + project + "/vault"));
  EXPECT_EQ(vault["connections"].size(), connections["connections"].size());
  EXPECT_FALSE(vault["connections"][0].contains("status"));
  EXPECT_EQ(vault["keys"], json::parse(R"([{"file":".env","line":)" +
                                       std::to_string(pg != nullptr ? 8 : 5) + R"(,"name":"API_SECRET"}])"))
      << vault.dump();
}

TEST_F(DbTool, DockerReadyAndComposeStart) {
  start(true);
  EXPECT_EQ(docker_state, "ready");
  const std::string log = docker_log.path + "/docker.log";
  auto started = post("cache", "start", json::object());
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(json::parse(started.body)["status"], "stopped");  // the stand-in starts nothing
  EXPECT_NE(testing::read_file(log).find("compose -f compose.yaml up -d cache\n"), std::string::npos) << testing::read_file(log);

  std::ofstream(log + ".fail") << "error: role postgres with cache-pw-9 refused\n";
  auto failed = post("cache", "start", json::object());
  EXPECT_EQ(failed.status, 502);
  json f = json::parse(failed.body);
  EXPECT_EQ(f["code"], "db_start_failed");
  EXPECT_EQ(f["detail"], std::string("pulling db\nerror: role ") + kBullets + " with " + kBullets + " refused\n");

  auto plain = post("SQLITE_URL", "start", json::object());
  EXPECT_EQ(plain.status, 409);
  EXPECT_EQ(json::parse(plain.body)["code"], "db_start_unsupported");
}

TEST_F(DbTool, SQLitePagesAndStatements) {
  start(false);
  struct Case {
    json body;
    int status;
    std::string code;
    std::size_t rows;
    std::int64_t total;
  };
  const Case cases[] = {
      {{{"table", "items"}, {"limit", 0}}, 200, "", 100, 1200},
      {{{"table", "items"}, {"limit", 1000}}, 200, "", 500, 1200},
      {{{"table", "items"}, {"filters", {{{"column", "n"}, {"op", "gt"}, {"value", "10"}}}}}, 200, "", 100, 540},
      {{{"table", "items"}, {"filters", {{{"column", "note"}, {"op", "gt"}, {"value", "9"}}}}}, 200, "", 100, 110},
      {{{"table", "items"}, {"filters", {{{"column", "name"}, {"op", "contains"}, {"value", "50%_off"}}}}}, 200, "", 1, 1},
      {{{"table", "items"}, {"filters", {{{"column", "name"}, {"op", "contains"}, {"value", "İSTANBUL"}}}}}, 200, "", 1, 1},
      {{{"table", "items"}, {"filters", {{{"column", "note"}, {"op", "null"}}}}}, 200, "", 1, 1},
      {{{"table", "items"}, {"sort", "nope"}}, 400, "db_column_invalid", 0, 0},
      {{{"table", "items"}, {"filters", {{{"column", "n"}, {"op", "like"}, {"value", "1"}}}}}, 400, "db_filter_invalid", 0, 0},
      {{{"table", "nope"}}, 404, "db_table_not_found", 0, 0},
  };
  for (const Case& c : cases) {
    auto r = post("SQLITE_URL", "rows", c.body);
    ASSERT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
    json b = json::parse(r.body);
    if (c.status != 200) {
      EXPECT_EQ(b["code"], c.code);
      continue;
    }
    EXPECT_EQ(b["rows"].size(), c.rows) << c.body.dump();
    EXPECT_EQ(b["total"], c.total) << c.body.dump();
  }

  auto tables = ok(s.call("GET", "/v1/projects/" + project + "/db/" + conn("SQLITE_URL")["id"].get<std::string>() + "/tables"));
  EXPECT_EQ(tables, json::parse(R"([{"schema":"main","name":"items","view":false,"rows":1200},)"
                                R"({"schema":"main","name":"loose","view":false,"rows":0}])"));

  auto ins = ok(post("SQLITE_URL", "query", {{"sql", "insert into loose values ('a'), ('b') returning rowid"}}));
  EXPECT_EQ(ins["rows"], json::parse("[[1],[2]]"));
  auto upd = ok(post("SQLITE_URL", "query", {{"sql", "update loose set a = 'c'"}}));
  EXPECT_EQ(upd["columns"], json::array());
  EXPECT_EQ(upd["affected"], 2);
  EXPECT_EQ(upd["total"], -1);
  EXPECT_EQ(testing::sql(project_dir + "/data/app.db", "select group_concat(a) from loose"), "c,c");
  auto many = ok(post("SQLITE_URL", "query", {{"sql", "select id from items limit 501"}}));
  EXPECT_EQ(many["rows"].size(), 500u);
  EXPECT_EQ(many["truncated"], true);
  auto big = ok(post("SQLITE_URL", "query", {{"sql", "select 9007199254740993, 9007199254740992"}}));
  EXPECT_EQ(big["rows"][0][0], "9007199254740993");
  EXPECT_EQ(big["rows"][0][1], 9007199254740992);

  // A file outside the project is only read, whatever the statement.
  const std::string before = testing::read_file(outside);
  auto refused = post("OUTSIDE_DB", "query", {{"sql", "update t set a = 'changed'"}});
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(json::parse(refused.body)["code"], "db_read_only");
  EXPECT_EQ(testing::read_file(outside), before);
  EXPECT_EQ(testing::sql(outside, "select a from t"), "keep");
  auto readable = ok(post("OUTSIDE_DB", "query", {{"sql", "select a from t"}}));
  EXPECT_EQ(readable["rows"], json::parse(R"([["keep"]])"));

  auto mysql = post("SHOP_URL", "query", {{"sql", "select 1"}});
  EXPECT_EQ(mysql.status, 409);
  EXPECT_EQ(json::parse(mysql.body)["code"], "db_unsupported");
}

TEST_F(DbTool, PostgresPagesStatementsAndFailures) {
  need_pg();
  start(false);
  struct Case {
    json body;
    std::size_t rows;
    std::int64_t total;
  };
  const Case cases[] = {
      {{{"table", "items"}, {"limit", 0}}, 100, 1200},
      {{{"table", "items"}, {"limit", 1000}}, 500, 1200},
      {{{"table", "items"}, {"filters", {{{"column", "n"}, {"op", "gt"}, {"value", "10"}}}}}, 100, 540},
      {{{"table", "items"}, {"filters", {{{"column", "note"}, {"op", "gt"}, {"value", "9"}}}}}, 100, 110},
      {{{"table", "items"}, {"filters", {{{"column", "name"}, {"op", "contains"}, {"value", "50%_OFF"}}}}}, 1, 1},
      {{{"table", "items"}, {"filters", {{{"column", "note"}, {"op", "null"}}}}}, 1, 1},
  };
  for (const Case& c : cases) {
    auto b = ok(post("DATABASE_URL", "rows", c.body));
    EXPECT_EQ(b["rows"].size(), c.rows) << c.body.dump();
    EXPECT_EQ(b["total"], c.total) << c.body.dump();
  }
  auto sorted = post("DATABASE_URL", "rows", {{"table", "items"}, {"sort", "nope"}});
  EXPECT_EQ(sorted.status, 400);
  EXPECT_EQ(json::parse(sorted.body)["code"], "db_column_invalid");

  auto odd = ok(post("DATABASE_URL", "query", {{"sql", "select big, raw from items where id = 11"}}));
  std::string hex = "\\x";
  for (int i = 0; i < 64; ++i) hex += "fe";
  EXPECT_EQ(odd["rows"], json::array({json::array({"9007199254740993", hex})}));
  auto many = ok(post("DATABASE_URL", "query", {{"sql", "select i from generate_series(1, 501) i"}}));
  EXPECT_EQ(many["rows"].size(), 500u);
  EXPECT_TRUE(many["truncated"].get<bool>());
  auto wrote = ok(post("DATABASE_URL", "query", {{"sql", "insert into notes values ('kept')"}}));
  EXPECT_EQ(wrote["affected"], 1);
  EXPECT_EQ(pg->psql("select string_agg(body, ',') from notes"), "kept");

  const std::pair<std::string, std::pair<int, std::string>> failures[] = {
      {"WRONG_URL", {502, "db_auth_failed"}},
      {"NODB_URL", {502, "db_database_missing"}},
  };
  for (const auto& [name, want] : failures) {
    auto r = post(name, "query", {{"sql", "select 1"}});
    EXPECT_EQ(r.status, want.first) << name << " " << r.body;
    EXPECT_EQ(json::parse(r.body)["code"], want.second) << name;
  }
  auto named = post("DATABASE_URL", "query", {{"sql", std::string("select * from \"") + Postgres::kPassword + "\""}});
  EXPECT_EQ(named.status, 400);
  EXPECT_EQ(json::parse(named.body)["detail"], std::string("relation \"") + kBullets + "\" does not exist");
  EXPECT_EQ(named.body.find(Postgres::kPassword), std::string::npos);

  if (connections.dump().find("REMOTE_URL") == std::string::npos) {
    GTEST_SKIP() << "this machine's name does not resolve to a loopback address";
  }
  json remote = conn("REMOTE_URL");
  EXPECT_EQ(remote["local"], false);
  EXPECT_EQ(remote["readOnly"], true);
  auto refused = post("REMOTE_URL", "query", {{"sql", "update notes set body = 'changed'"}});
  EXPECT_EQ(refused.status, 403) << refused.body;
  json rb = json::parse(refused.body);
  EXPECT_EQ(rb["code"], "db_read_only");
  EXPECT_NE(rb.value("detail", ""), "");
  EXPECT_EQ(pg->psql("select string_agg(body, ',') from notes"), "kept");
  auto read = ok(post("REMOTE_URL", "query", {{"sql", "select body from notes"}}));
  EXPECT_EQ(read["rows"], json::parse(R"([["kept"]])"));
}

// What a read-only transaction does not stop is refused on a read-only
// connection through the user's own route too; an address whose query names
// another host is read-only; the server's own database is no project's,
// however the path reaches it; a second SQLite statement is refused; a
// notice's values stay out of the server's log.
TEST_F(DbTool, ReadOnlyAndPrivateFilesHoldThroughTheRoutes) {
  need_pg();
  start(false);
  // "?host=" sends libpq to 127.1 (the loopback address), past the
  // "localhost" the URL shows.
  const std::string trick = "postgresql://app:" + std::string(Postgres::kPassword) + "@localhost:1/app?host=127.1&port=" +
                            std::to_string(pg->port());
  std::filesystem::create_symlink(s.db, project_dir + "/data/own.db");
  const std::string climb = std::filesystem::path(s.db).lexically_relative(project_dir).string();
  ASSERT_TRUE(climb.starts_with("../")) << climb;
  put(".env", "TRICK_URL=" + trick + "\nDATABASE_URL=" + pg->url() + "\nSQLITE_URL=sqlite:///data/app.db\n" +
                  "OWN_DB=" + s.db + "\nOWN_CLIMB_DB=" + climb + "\nOWN_LINK_DB=data/own.db\n");
  connections = ok(s.call("GET", "/v1/projects/" + project + "/db/connections"));
  json tricked = conn("TRICK_URL");
  EXPECT_EQ(tricked["local"], false);
  EXPECT_EQ(tricked["readOnly"], true);

  // A session of the user's own application, which must outlive the tries.
  std::thread holder([this] { pg->psql("select pg_sleep(6)"); });
  std::string pid;
  EXPECT_TRUE(testing::eventually([&] {
    pid = pg->psql("select pid from pg_stat_activity where query = 'select pg_sleep(6)'");
    return !pid.empty();
  }));
  if (pid.empty()) {
    holder.join();
    return;
  }
  const std::string marker = dir.path + "/copy-program-ran";
  const std::string statements[] = {
      "select query_to_xml('select pg_terminate_backend(" + pid + ")', true, false, '')",
      "select query_to_xmlschema('select pg_read_file(''postgresql.conf'')', true, false, '')",
      "select query_to_xml_and_xmlschema('select 1', true, false, '')",
      "copy (select 1) to program 'touch " + marker + "'",
      "select pg_read_file('postgresql.conf')",
      "select pg_terminate_backend(" + pid + ")",
  };
  for (const std::string& sql : statements) {
    auto r = post("TRICK_URL", "query", {{"sql", sql}});
    EXPECT_EQ(r.status, 403) << sql << " " << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("code", ""), "db_read_only") << sql;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(pg->psql("select count(*) from pg_stat_activity where pid = " + pid), "1");
  holder.join();
  auto read = ok(post("TRICK_URL", "query", {{"sql", "select count(*) from items"}}));
  EXPECT_EQ(read["rows"], json::parse("[[1200]]"));

  auto refused_file = [&](const char* name) {
    auto q = post(name, "query", {{"sql", "select count(*) from sqlite_master"}});
    EXPECT_EQ(q.status, 403) << name << " " << q.body;
    EXPECT_EQ(json::parse(q.body, nullptr, false).value("code", ""), "db_file_refused") << name;
    auto rows = post(name, "rows", {{"table", "projects"}});
    EXPECT_EQ(rows.status, 403) << name << " " << rows.body;
  };
  refused_file("OWN_DB");
  // Discovery lists one file once, by its real path: the link and the
  // climbing path each on their own.
  for (const char* name : {"OWN_LINK_DB", "OWN_CLIMB_DB"}) {
    put(".env", std::string(name) + "=" + (name == std::string("OWN_LINK_DB") ? "data/own.db" : climb) + "\n");
    connections = ok(s.call("GET", "/v1/projects/" + project + "/db/connections"));
    refused_file(name);
  }

  put(".env", "DATABASE_URL=" + pg->url() + "\nSQLITE_URL=sqlite:///data/app.db\n");
  connections = ok(s.call("GET", "/v1/projects/" + project + "/db/connections"));
  auto two = post("SQLITE_URL", "query", {{"sql", "SELECT 1; INSERT INTO loose VALUES ('x')"}});
  EXPECT_EQ(two.status, 400) << two.body;
  EXPECT_EQ(testing::sql(project_dir + "/data/app.db", "select count(*) from loose"), "0");

  auto warned = post("DATABASE_URL", "query", {{"sql", "do $$ begin raise warning 'the value %', 'w4rn-v4lue'; end $$"}});
  EXPECT_EQ(warned.status, 200) << warned.body;
  EXPECT_EQ(s.proc->stderr_text().find("w4rn-v4lue"), std::string::npos);
}

// A link inside the project makes the file it leads to the address: outside
// the project that file is only read, shown by its real path, and left byte
// for byte as it was; a link to a file inside stays writable.
TEST_F(DbTool, SQLiteLinksLeadingOutOfTheProjectAreOnlyRead) {
  start(false);
  std::filesystem::create_directories(project_dir + "/prisma");
  std::filesystem::create_symlink(outside, project_dir + "/prisma/dev.db");
  std::filesystem::create_symlink(project_dir + "/data/app.db", project_dir + "/inner.db");
  put(".env", "DATABASE_URL=file:./dev.db\nINNER_DB=inner.db\n");
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes(outside);
  ASSERT_FALSE(before.empty());
  connections = ok(s.call("GET", "/v1/projects/" + project + "/db/connections"));
  const json linked = conn("DATABASE_URL");
  EXPECT_EQ(linked["readOnly"], true);
  EXPECT_EQ(linked["target"], std::filesystem::canonical(outside).string());
  auto refused = post("DATABASE_URL", "query", {{"sql", "insert into t values(1)"}});
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(json::parse(refused.body, nullptr, false).value("code", ""), "db_read_only");
  EXPECT_EQ(ok(post("DATABASE_URL", "query", {{"sql", "select a from t"}}))["rows"], json::parse(R"([["keep"]])"));
  EXPECT_EQ(bytes(outside), before);

  const json inner = conn("INNER_DB");
  EXPECT_EQ(inner["readOnly"], false);
  EXPECT_EQ(inner["target"], "data/app.db");
  auto wrote = post("INNER_DB", "query", {{"sql", "insert into loose values('x')"}});
  EXPECT_EQ(wrote.status, 200) << wrote.body;
  EXPECT_EQ(testing::sql(project_dir + "/data/app.db", "select count(*) from loose"), "1");
}

// Where PostgreSQL is installed, a server that does not start is a reason to
// fail the tests behind it, named; only a machine without it skips them.
TEST(PostgresTests, AServerThatDoesNotStartIsNamed) {
  if (!Postgres::installed()) GTEST_SKIP() << "PostgreSQL is not installed";
  testing::TempDir bin;
  std::ofstream(bin.path + "/pg_ctl") << "#!/bin/sh\nexit 1\n";
  ::chmod((bin.path + "/pg_ctl").c_str(), 0755);
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.path + ":" + path).c_str(), 1);
  std::string why;
  auto pg = Postgres::Start(&why);
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(pg, nullptr);
  EXPECT_NE(why.find("pg_ctl start failed twice"), std::string::npos) << why;
}

// The status probe of a PostgreSQL connection gives up on a host whose name
// server never answers while the lookup goes on (getaddrinfo cannot be
// interrupted); a server stopped then ends at once and cleanly. The server
// runs in a mount namespace of its own whose resolv.conf names a local name
// server that reads queries and never answers.
TEST(DbToolLookup, TheServerStopsWhileAProbesLookupStillWaits) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
  const int sink = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(sink, 0);
  // An address of its own per process, so parallel runs never share one.
  const unsigned pid = static_cast<unsigned>(::getpid());
  const std::string ns = "127.53." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string((pid & 0xff) | 1);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  ::inet_pton(AF_INET, ns.c_str(), &a.sin_addr);
  if (::bind(sink, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(sink);
    GTEST_SKIP() << "cannot bind a name server on " << ns;
  }
  testing::TempDir dir;
  const std::string resolv = dir.path + "/resolv.conf";
  // Two queries (A and AAAA) of 5 s each: the lookup outlasts the probe by far.
  std::ofstream(resolv) << "nameserver " << ns << "\noptions timeout:5 attempts:1\n";
  const std::string wrapper = dir.path + "/server";
  std::ofstream(wrapper) << "#!/bin/sh\nexec unshare --mount --propagation private sh -c "
                            "'mount --bind \"$0\" /etc/resolv.conf && exec \"$1\"' "
                         << resolv << " " << MORVALIX_SERVER_BIN << "\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  const std::string project_dir = dir.path + "/project";
  std::filesystem::create_directories(project_dir);
  std::ofstream(project_dir + "/.env") << "DATABASE_URL=postgres://app:pw@db.slow.test:5432/app\n";

  auto s = testing::start_server(wrapper, dir);
  ASSERT_TRUE(s.proc);
  auto created = s.call("POST", "/v1/projects", json{{"path", project_dir}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string project = json::parse(created.body).at("id").get<std::string>();
  const auto asked = std::chrono::steady_clock::now();
  auto listed = s.call("GET", "/v1/projects/" + project + "/db/connections");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s) << "the probe waited for the lookup";
  const auto conns = json::parse(listed.body).at("connections");
  ASSERT_EQ(conns.size(), 1u) << listed.body;
  EXPECT_EQ(conns[0].value("status", ""), "stopped");
  char query[512];
  EXPECT_GT(::recv(sink, query, sizeof query, 0), 0) << "the lookup asked the name server";

  const auto stopping = std::chrono::steady_clock::now();
  s.proc->signal(SIGTERM);
  EXPECT_EQ(s.proc->wait(10s), 0) << s.proc->stderr_text();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 4s) << "the stop waited for the lookup";
  // The lookup's two unanswered queries take 10 s: it was still waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 9s);
  const auto err = s.proc->stderr_text();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  ::close(sink);
}

}  // namespace
}  // namespace morvalix::e2e
