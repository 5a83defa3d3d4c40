#include "server/internal/dbtool/discover/discover.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/support/process.h"

namespace morvalix::dbtool::discover {
namespace {

namespace stdfs = std::filesystem;

class Discover : public ::testing::Test {
 protected:
  void put(const std::string& rel, const std::string& data) {
    stdfs::path p = stdfs::path(dir.path) / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  std::vector<Conn> find() { return Find(dir.path); }
  testing::TempDir dir;
};

TEST(EnvLine, QuotesCommentsAndExpansion) {
  const std::map<std::string, std::string> vars{{"HOST", "db.local"}, {"EMPTY", ""}};
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> want;
  };
  using KV = std::pair<std::string, std::string>;
  const Case cases[] = {
      {"A=1", KV{"A", "1"}},
      {"  export   B = two ", KV{"B", "two"}},
      {"exportC=1", KV{"exportC", "1"}},
      {"# A=1", std::nullopt},
      {"no equals", std::nullopt},
      {" =x", std::nullopt},
      {"A=abc #comment", KV{"A", "abc"}},
      {"A=abc#x", KV{"A", "abc#x"}},
      {"A='${HOST}' tail", KV{"A", "${HOST}"}},
      {"A=\"${HOST}:5\" # c", KV{"A", "db.local:5"}},
      {"A=\"open", KV{"A", "\"open"}},
      {"A=$HOST/x", KV{"A", "db.local/x"}},
      {"A=${UNSET}", KV{"A", "${UNSET}"}},
      {"A=$UNSET", KV{"A", "$UNSET"}},
      {"A=${EMPTY:-6543}", KV{"A", "6543"}},
      {"A=${UNSET:-6543}", KV{"A", "6543"}},
      {"A=${HOST:-x}", KV{"A", "db.local"}},
      {"A=[${EMPTY}]", KV{"A", "[]"}},
      {"A=$5 and $", KV{"A", "$5 and $"}},
  };
  for (const Case& c : cases) EXPECT_EQ(envLine(c.line, vars), c.want) << c.line;
}

TEST(EnvLine, ValuesUseEarlierLinesOnly) {
  auto v = Values("B=${A}\nA=1\nC=${A}\nA=2\n");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], (std::pair<std::string, std::string>{"B", "${A}"}));
  EXPECT_EQ(v[1], (std::pair<std::string, std::string>{"A", "2"}));
  EXPECT_EQ(v[2], (std::pair<std::string, std::string>{"C", "1"}));
}

TEST(Locality, Hosts) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},           {"localhost", true},    {"LOCALHOST", true},        {"host.docker.internal", true},
      {"127.0.0.1", true},  {"127.9.9.9", true},    {"0.0.0.0", true},          {"::1", true},
      {"::", true},         {"::ffff:127.0.0.1", true}, {"10.1.2.3", false},    {"db.example.com", false},
      {"128.0.0.1", false}, {"::2", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(local_host(host), want) << host;
}

// The URL's host is not the only one libpq goes to: hosts named in the
// query decide too, and one of them off this machine makes it read-only.
TEST(ParsePostgres, HostsInTheQueryDecideLocality) {
  const std::pair<std::string, bool> cases[] = {
      {"postgresql://app:pw@localhost:1/app?host=127.1", false},
      {"postgresql://app:pw@localhost/app?host=db.example.com", false},
      {"postgresql://app:pw@localhost/app?host=localhost,db.example.com", false},
      {"postgresql://app:pw@localhost/app?host=localhost&hostaddr=10.0.0.1", false},
      {"postgresql://app:pw@localhost/app?hostaddr=127.0.0.1,10.0.0.1", false},
      {"postgresql://app:pw@127.0.0.1/app?host=127.0.0.2", true},
      {"postgresql://app:pw@localhost/app?host=localhost,%3A%3A1&hostaddr=127.0.0.1,127.0.0.1", true},
      {"postgresql://app:pw@localhost/app", true},
  };
  for (const auto& [url, local] : cases) {
    auto c = ParsePostgres(url);
    ASSERT_TRUE(c) << url;
    EXPECT_EQ(c->Local, local) << url;
    EXPECT_EQ(c->ReadOnly, !local) << url;
  }
}

TEST(ParsePostgres, Addresses) {
  auto c = ParsePostgres("postgres://app:pw@127.0.0.1:5432/app?schema=s1&connection_limit=5&sslmode=disable");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Target, "localhost:5432/app");
  EXPECT_TRUE(c->Local);
  EXPECT_FALSE(c->ReadOnly);
  EXPECT_EQ(c->Schema, "s1");
  EXPECT_EQ(c->Secret, "file");
  EXPECT_EQ(c->DSN, "postgres://app:pw@127.0.0.1:5432/app?sslmode=disable");

  auto remote = ParsePostgres("postgresql://u@10.1.2.3/app");
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->Target, "10.1.2.3:5432/app");
  EXPECT_TRUE(remote->ReadOnly);
  EXPECT_EQ(remote->Secret, "");

  auto v6 = ParsePostgres("postgres://u@[2001:db8::1]:6000/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Target, "[2001:db8::1]:6000/x");

  auto vault = ParsePostgres("postgres://db-0123456789ab:key@127.0.0.1:7337/app");
  ASSERT_TRUE(vault);
  EXPECT_EQ(vault->Vault, "db-0123456789ab");
  EXPECT_EQ(vault->Secret, "");
  auto not_vault = ParsePostgres("postgres://db-0123456789ab:key@10.0.0.5:7337/app");
  ASSERT_TRUE(not_vault);
  EXPECT_EQ(not_vault->Vault, "");
  EXPECT_EQ(not_vault->Secret, "file");

  EXPECT_FALSE(ParsePostgres("postgres:///nohost"));
  for (const char* other : {"mysql://u:p@127.0.0.1/app", "mariadb://u@127.0.0.1/app", "127.0.0.1:5432/app",
                            "http://127.0.0.1:5432/app"}) {
    EXPECT_FALSE(ParsePostgres(other)) << other;
  }
  EXPECT_TRUE(ParsePostgres("PostgreSQL://u@127.0.0.1/app"));
  EXPECT_FALSE(ParsePostgres("postgres://a b@x/y"));
}

TEST(ID, FirstSixBytesOfTheDigest) {
  // sha256("a|b") begins 0eab8a0a3380.
  EXPECT_EQ(ID("a", "b"), "0eab8a0a3380");
  EXPECT_EQ(ID("a", "b").size(), 12u);
  EXPECT_NE(ID(".env · A", "x"), ID(".env · B", "x"));
}

TEST_F(Discover, EnvFilesAndTheirOrder) {
  put(".env", "DATABASE_URL=postgres://app:pw@127.0.0.1:5432/app?schema=s1&connection_limit=5\n");
  put(".env.local", "OTHER_URL=mysql://u:p@db.example.com/shop\n");
  put(".env.example", "X_URL=postgres://u@h1/ex\n");
  put(".envrc", "Y_URL=postgres://u@h2/rc\n");
  put("api/.env.development", "API_DB=postgres://u@10.1.2.3/api\n");
  put("a/b/.env", "DEEP=postgres://u@h3/deep\n");
  put(".hidden/.env", "HID=postgres://u@h4/hid\n");
  stdfs::create_directories(dir.path + "/.env.d");
  put(".env.big", "BIG=postgres://u@h5/big\n" + std::string(kMaxEnvFile, '#'));
  auto got = find();
  std::vector<std::string> names;
  for (auto& c : got) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"DATABASE_URL", "OTHER_URL", "HID", "API_DB"}));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Source, ".env \u00b7 DATABASE_URL");
  EXPECT_EQ(got[0].File, ".env");
  EXPECT_EQ(got[0].ID, ID(got[0].Source, got[0].Target));
  EXPECT_EQ(got[1].Kind, "mysql");
  EXPECT_EQ(got[1].Target, "db.example.com:3306/shop");
  EXPECT_TRUE(got[1].ReadOnly);
  EXPECT_EQ(got[3].File, "api/.env.development");
}

TEST_F(Discover, SQLiteFiles) {
  put("prisma/dev.db", "");
  put("dev.db", "");
  put("data/app.db", "");
  put("cache/x.sqlite3", "");
  put(".env",
      "PRISMA_URL=file:./dev.db?connection_limit=1\n"
      "THREE=sqlite:///data/app.db\n"
      "SQLITE_PATH=cache/x.sqlite3\n"
      "CACHE=cache/x.sqlite3\n"
      "MISSING_DB=nothing.db\n"
      "OUTSIDE_DB=" + dir.path + "/../outside.db\n");
  std::ofstream(dir.path + "/../outside.db") << "";
  auto got = find();
  std::remove((dir.path + "/../outside.db").c_str());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Target, "prisma/dev.db");
  EXPECT_EQ(got[0].DSN, dir.path + "/prisma/dev.db");
  EXPECT_TRUE(got[0].Local);
  EXPECT_EQ(got[1].Target, "data/app.db");
  EXPECT_EQ(got[2].Name, "SQLITE_PATH");
  EXPECT_EQ(got[3].Name, "OUTSIDE_DB");
  EXPECT_FALSE(got[3].Local);
  EXPECT_TRUE(got[3].ReadOnly);
  EXPECT_EQ(got[3].Target, stdfs::path(dir.path + "/../outside.db").lexically_normal().string());
}

// A file is judged by its real path: a link that leads out of the project,
// however it gets there, makes an address that is only read.
TEST_F(Discover, SQLiteLinksAreJudgedByWhereTheyLead) {
  testing::TempDir elsewhere;
  for (const char* name : {"/linked.db", "/chained.db", "/climbed.db"}) std::ofstream(elsewhere.path + name) << "";
  ASSERT_EQ(::mkfifo((elsewhere.path + "/pipe").c_str(), 0600), 0);
  put("real/inner.db", "");
  stdfs::create_directories(dir.path + "/prisma");
  stdfs::create_symlink(elsewhere.path + "/linked.db", dir.path + "/prisma/dev.db");
  stdfs::create_symlink(dir.path + "/real/inner.db", dir.path + "/inside.db");
  stdfs::create_symlink(dir.path + "/hop.db", dir.path + "/chain.db");
  stdfs::create_symlink(elsewhere.path + "/chained.db", dir.path + "/hop.db");
  stdfs::create_symlink(elsewhere.path + "/pipe", dir.path + "/fifo.db");
  const std::string climb = stdfs::relative(elsewhere.path + "/climbed.db", dir.path).string();
  put(".env",
      "DATABASE_URL=file:./dev.db\n"
      "INSIDE_DB=inside.db\n"
      "CHAIN_DB=chain.db\n"
      "CLIMB=sqlite:///" + climb + "\n"
      "FIFO_DB=fifo.db\n");
  struct Want {
    std::string name, target;
    bool local;
  };
  const Want want[] = {
      {"DATABASE_URL", elsewhere.path + "/linked.db", false},
      {"INSIDE_DB", "real/inner.db", true},
      {"CHAIN_DB", elsewhere.path + "/chained.db", false},
      {"CLIMB", elsewhere.path + "/climbed.db", false},
  };
  auto got = find();
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Name, want[i].name);
    EXPECT_EQ(got[i].Target, want[i].target) << want[i].name;
    EXPECT_EQ(got[i].DSN, want[i].local ? dir.path + "/" + want[i].target : want[i].target) << want[i].name;
    EXPECT_EQ(got[i].Local, want[i].local) << want[i].name;
    EXPECT_EQ(got[i].ReadOnly, !want[i].local) << want[i].name;
  }
}

TEST_F(Discover, SQLiteAbsoluteAfterFourSlashes) {
  put("db/a.db", "");
  put(".env", "A=sqlite:///db/a.db\nB=sqlite:////" + dir.path.substr(1) + "/db/a.db\n");
  auto got = find();
  // Both name the same file: the second is the same kind and target, dropped.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Target, "db/a.db");
}

TEST_F(Discover, ComposeServices) {
  put(".env", "PGPORT=5439\nPW=secret\n");
  put("compose.yaml",
      "services:\n"
      "  zdb:\n    image: postgres:16\n    ports: [\"5433:5432\"]\n"
      "    environment:\n      POSTGRES_USER: app\n      POSTGRES_PASSWORD: ${PW}\n"
      "  adb:\n    image: pgvector/pgvector:pg16\n    ports:\n      - \"127.0.0.1:${PGPORT}:5432/tcp\"\n"
      "    environment:\n      - POSTGRES_DB=shop\n      - POSTGRES_USER\n"
      "  bare:\n    image: postgres\n    ports: [\"5432\"]\n"
      "  mapped:\n    image: timescale/timescaledb\n    ports:\n      - target: 5432\n        published: \"6001\"\n"
      "  nopub:\n    image: postgres\n    ports:\n      - target: 5432\n"
      "  web:\n    image: nginx\n    ports: [\"8080:80\"]\n");
  put("docker-compose.yml", "services: [unclosed\n");
  auto got = find();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "adb");
  EXPECT_EQ(got[0].Target, "localhost:5439/shop");
  EXPECT_EQ(got[0].DSN, "postgres://postgres:@localhost:5439/shop?sslmode=disable");
  EXPECT_EQ(got[0].Secret, "");
  EXPECT_EQ(got[0].Compose, "compose.yaml");
  EXPECT_EQ(got[0].Source, "compose.yaml \u00b7 adb");
  EXPECT_EQ(got[1].Name, "mapped");
  EXPECT_EQ(got[1].Target, "localhost:6001/postgres");
  EXPECT_EQ(got[2].Name, "zdb");
  EXPECT_EQ(got[2].Target, "localhost:5433/app");
  EXPECT_EQ(got[2].DSN, "postgres://app:secret@localhost:5433/app?sslmode=disable");
  EXPECT_EQ(got[2].Secret, "compose");
  EXPECT_TRUE(got[2].Local);
  EXPECT_FALSE(got[2].ReadOnly);
}

TEST_F(Discover, SameAddressInEnvAndComposeListedOnce) {
  put(".env", "DATABASE_URL=postgres://app:pw@localhost:5432/app\n");
  put("compose.yml", "services:\n  db:\n    image: postgres\n    ports: [\"5432:5432\"]\n"
                     "    environment: {POSTGRES_USER: app}\n");
  auto got = find();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Name, "DATABASE_URL");
}

TEST_F(Discover, SecretKeys) {
  put(".env",
      "API_KEY=one\n"
      "EMPTY_TOKEN=\n"
      "DATABASE_PASSWORD_URL=postgres://u:p@localhost/x\n"
      "PLAIN=visible\n"
      "SECRET=a\n"
      "x\n"
      "Y=1\n"
      "Z=2\n"
      "SECRET=b\n");
  put("api/.env", "AUTH_HEADER=abc\n");
  auto keys = Keys(dir.path);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].Name, "API_KEY");
  EXPECT_EQ(keys[0].Line, 1);
  EXPECT_EQ(keys[1].Name, "SECRET");
  EXPECT_EQ(keys[1].Line, 9);
  EXPECT_EQ(keys[2].File, "api/.env");
}

TEST(ConnJSON, MembersAndOmissions) {
  Conn c;
  c.ID = "0123456789ab";
  c.Name = "DB";
  c.Kind = "postgres";
  c.Source = "s";
  c.Target = "t";
  c.Local = true;
  c.DSN = "postgres://u:secret@h/d";
  c.Schema = "s1";
  json::Writer w;
  write(w, c);
  EXPECT_EQ(w.str(), R"({"id":"0123456789ab","name":"DB","kind":"postgres","source":"s","target":"t","local":true,)"
                     R"("readOnly":false,"supported":false})");
}

}  // namespace
}  // namespace morvalix::dbtool::discover
