// Moving a database address out of a project's .env into the keyring and
// back, through the real server: a real Secret Service (gnome-keyring on a
// private bus), a real PostgreSQL server, and a project that is a git
// repository.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <re2/re2.h>

#include "tests/support/keyring.h"
#include "tests/support/postgres.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using json = nlohmann::json;
using testing::Postgres;

// The service attribute that the keyring lookups and the secret-tool search both filter by. It has
// to equal the one the server stores its items under, or a stored item would look missing.
constexpr const char* kService = "app.halvorek.vault.stable";

std::string read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// EVP_DecodeBlock counts "=" padding as output bytes, so the decoded text can end in zeros, which
// are stripped here: "e30=" gives three bytes, "{}" and a zero, and comes back as "{}". That suits
// JSON text, which never ends in a zero byte. Malformed input gives "".
std::string unbase64(const std::string& s) {
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return "";
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

class DbVault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    // One database server is shared by the whole suite. release() hands its ownership to the raw
    // static pointer, and TearDownTestSuite deletes it.
    pg = Postgres::Start(&why).release();
    if (pg == nullptr) reason = new std::string(why);
  }
  static void TearDownTestSuite() {
    delete pg;
    pg = nullptr;
  }

  void SetUp() override {
    // reason is set exactly when Start gave no server, so it can be dereferenced here. The return
    // leaves SetUp before a project or a morvalix server exists.
    if (pg == nullptr) return Postgres::unavailable(*reason);
    ASSERT_TRUE(keyring.ok());
    project_dir = dir.path + "/project";
    std::filesystem::create_directories(project_dir);
    original = std::string("# the app's database\n") + "  export  DATABASE_URL = postgres://app:" + Postgres::kPassword +
               "@127.0.0.1:" + std::to_string(pg->port()) + "/app?sslmode=require&application_name=t # note\n" +
               "OTHER=" + Postgres::kPassword + "\n" + "TWICE=postgres://a:b@localhost/one\nTWICE=postgres://a:b@localhost/two\n" +
               "SHOP_URL=mysql://u:p@localhost/shop\n" + "LONG_URL=postgres://app:" + std::string(1600, 'x') +
               "@localhost/long\n";
    // The mode set next, 0604, differs from the usual 0644 and 0600, so a rewrite that recreated
    // the file with a default mode would show.
    put(".env", original);
    ::chmod((project_dir + "/.env").c_str(), 0604);
    // The service name becomes a connection called "db", which Refusals uses as one that has no
    // .env line to move.
    put("compose.yaml", "services:\n  db:\n    image: postgres\n    ports: [\"5999:5432\"]\n");
    // The repository starts without a commit, so the preview first reports no history for .env.
    git("init -q");
    start();
  }

  // Also used for a restart, after s.proc.reset(). The project is registered on the first call
  // only; later calls keep its id, so the tests rely on the server finding the project again in
  // the same dir. vault_addr is read here, so a change to it takes effect at the next start.
  void start() {
    testing::Env env = keyring.env();
    env["MORVALIX_VAULT_ADDR"] = vault_addr;
    s = testing::start_server(MORVALIX_SERVER_BIN, dir, env);
    if (project.empty()) {
      auto created = s.call("POST", "/v1/projects", json{{"path", project_dir}}.dump());
      ASSERT_EQ(created.status, 201) << created.body;
      project = json::parse(created.body).at("id").get<std::string>();
    }
  }

  // Replaces the whole file. The temporary stream closes at the end of the statement, so the data
  // is written out before the next request to the server.
  void put(const std::string& rel, const std::string& data) {
    std::ofstream(project_dir + "/" + rel, std::ios::binary) << data;
  }
  // args goes to the shell unquoted, so that it can hold several words. A failed ASSERT leaves
  // only this helper: the test is marked failed but runs on.
  void git(const std::string& args) {
    ASSERT_EQ(std::system(("git -C '" + project_dir + "' " + args + " >/dev/null 2>&1").c_str()), 0) << args;
  }

  json connections() {
    auto r = s.call("GET", "/v1/projects/" + project + "/db/connections");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["connections"];
  }
  // Asks the server anew on each call, so the result reflects the current .env and keyring. For an
  // unknown name it records a failure and returns {}; its "id" is then null, and turning that into
  // a string throws, which ends the test.
  json conn(const std::string& name) {
    for (const json& c : connections()) {
      if (c["name"] == name) return c;
    }
    ADD_FAILURE() << "no connection " << name;
    return json::object();
  }
  // What secret-tool lists of the vault area: empty when it holds no item.
  std::string vault_items() {
    // The bus address is set for this one command, so secret-tool asks the test's private keyring
    // and not the one of whoever runs the tests.
    const std::string cmd = "DBUS_SESSION_BUS_ADDRESS='" + keyring.address() + "' secret-tool search --all service " +
                            kService + " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
  // GET previews the move, POST carries it out and DELETE restores the original line.
  testing::Response vault(const std::string& method, const std::string& id) {
    return s.call(method, "/v1/projects/" + project + "/db/" + id + "/vault");
  }

  static Postgres* pg;
  static std::string* reason;
  // A fixture object is built for each test, so every test begins with its own keyring and folder,
  // while the database above is shared.
  testing::Keyring keyring;
  testing::TempDir dir;
  // The proxy's address goes into the lines it writes, so it stays the
  // same across the restarts of one test; each test has its own.
  const int vault_port = testing::free_loopback_port();
  // Built from vault_port, which must therefore be declared first. It is not const because
  // LinesNameTheBoundPort swaps in port 0.
  std::string vault_addr = "127.0.0.1:" + std::to_string(vault_port);
  std::string project_dir, project, original;
  // Declared last and so destroyed first: the server goes before the folder and the keyring it
  // uses.
  testing::StartedServer s;
};

Postgres* DbVault::pg = nullptr;
std::string* DbVault::reason = nullptr;

TEST_F(DbVault, MoveShowAndRestore) {
  json before = conn("DATABASE_URL");
  const std::string id = before["id"];
  const std::string bullets = "\u2022\u2022\u2022\u2022\u2022\u2022";

  auto p = vault("GET", id);
  ASSERT_EQ(p.status, 200) << p.body;
  json preview = json::parse(p.body);
  EXPECT_EQ(preview["file"], ".env");
  EXPECT_EQ(preview["line"], 2);
  // The line is shown as written, with its indentation and note; just the password turns into six
  // bullets.
  EXPECT_EQ(preview["before"], "  export  DATABASE_URL = postgres://app:" + bullets + "@127.0.0.1:" +
                                   std::to_string(pg->port()) + "/app?sslmode=require&application_name=t # note");
  // The preview has an ellipsis where the entry's twelve hex digits will stand; the real id comes
  // with the answer to the POST.
  EXPECT_NE(preview["after"].get<std::string>().find("(db-\u2026)"), std::string::npos) << preview.dump();
  // The user becomes the entry and the host the proxy. application_name=t is carried over, while
  // sslmode=require turns into disable, since this address now leads to the proxy on the loopback
  // interface.
  EXPECT_NE(preview["after"].get<std::string>().find("export  DATABASE_URL=\"postgres://db-\u2026:" + bullets + "@" +
                                                     vault_addr + "/app?application_name=t&sslmode=disable\""),
            std::string::npos)
      << preview.dump();
  EXPECT_EQ(preview["history"], false);
  EXPECT_EQ(p.body.find(Postgres::kPassword), std::string::npos);
  git("add .env");
  // The identity is given on the command line, so the commit works on a machine with no git
  // configuration. Once .env is committed the password stays in the history whatever happens to
  // the file, and the preview has to say so.
  git("-c user.name=t -c user.email=t@example.com commit -qm env");
  EXPECT_EQ(json::parse(vault("GET", id).body)["history"], true);

  auto m = vault("POST", id);
  ASSERT_EQ(m.status, 200) << m.body;
  json moved = json::parse(m.body);
  const std::string entry = moved["id"];
  EXPECT_TRUE(RE2::FullMatch(entry, "db-[0-9a-f]{12}")) << entry;
  // OTHER still holds the moved password in plain text, so it is named to the caller and not
  // changed.
  EXPECT_EQ(moved["leftover"], json::parse(R"(["OTHER"])"));

  const std::string file = read_all(project_dir + "/.env");
  // Searching for the password alone would hit the OTHER line, so the user name is part of the
  // pattern.
  EXPECT_EQ(file.find(std::string("app:") + Postgres::kPassword), std::string::npos);
  // The match runs from the new comment line to "OTHER=", so nothing else may stand between them:
  // the leading spaces and the "# note" are gone. The password is now a 24-character key made for
  // this line.
  EXPECT_TRUE(RE2::PartialMatch(file, "# Halvorek vault: the real address is in the system keyring \\(" + entry +
                                          "\\); restore it from Tools → Database\\.\nexport  DATABASE_URL=\"postgres://" +
                                          entry + ":[A-Za-z0-9_-]{24}@127\\.0\\.0\\.1:" + std::to_string(vault_port) +
                                          "/app\\?application_name=t&"
                                                  "sslmode=disable\"\nOTHER="))
      << file;
  EXPECT_EQ(file.back(), '\n');
  struct stat st{};
  ::stat((project_dir + "/.env").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
  const std::string item = keyring.lookup(kService, entry);
  ASSERT_FALSE(item.empty());
  // The same search finds the item while it exists, which gives meaning to the empty results
  // expected elsewhere: secret-tool does run and does see this keyring.
  EXPECT_NE(vault_items().find(entry), std::string::npos);
  json secret = json::parse(unbase64(item), nullptr, false);
  // The item keeps the complete old line, including the spacing and the note that .env has just
  // lost.
  EXPECT_EQ(secret["line"], "  export  DATABASE_URL = postgres://app:" + std::string(Postgres::kPassword) +
                                "@127.0.0.1:" + std::to_string(pg->port()) +
                                "/app?sslmode=require&application_name=t # note");

  json after = conn("DATABASE_URL");
  // The connection keeps its id and target across the move, so a caller can restore it with the id
  // it already had.
  EXPECT_EQ(after["id"], id);
  EXPECT_EQ(after["vault"], entry);
  EXPECT_EQ(after["target"], before["target"]);
  EXPECT_EQ(after["status"], "ready");
  EXPECT_FALSE(after.contains("vaultLost"));
  EXPECT_FALSE(after.contains("secret"));

  // The line is a vault line by now and cannot be moved a second time.
  auto again = vault("POST", id);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json::parse(again.body)["code"], "db_vault_unsupported");

  auto r = vault("DELETE", id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["id"], id);
  // Compared byte for byte: the added comment line is gone, and spacing, query order and note are
  // back.
  EXPECT_EQ(read_all(project_dir + "/.env"), original);
  EXPECT_EQ(keyring.lookup(kService, entry), "");
  EXPECT_EQ(vault_items(), "");
}

TEST_F(DbVault, Refusals) {
  const std::pair<std::string, std::pair<int, std::string>> cases[] = {
      {"TWICE", {409, "db_vault_ambiguous"}},
      {"SHOP_URL", {409, "db_vault_unsupported"}},
      {"db", {409, "db_vault_unsupported"}},
      {"LONG_URL", {409, "db_vault_too_long"}},
  };
  for (const auto& [name, want] : cases) {
    auto r = vault("POST", conn(name)["id"]);
    EXPECT_EQ(r.status, want.first) << name << " " << r.body;
    EXPECT_EQ(json::parse(r.body)["code"], want.second) << name;
  }
  // One check after the loop covers the four refusals: none of them changed the file or stored an
  // item.
  EXPECT_EQ(read_all(project_dir + "/.env"), original);
  EXPECT_EQ(vault_items(), "");

  // A .env that is a link to a shared file stays a link.
  const std::string shared = dir.path + "/shared.env";
  // The content stays the same and is reached through the link, so the refusal below is due to the
  // link itself.
  std::filesystem::rename(project_dir + "/.env", shared);
  std::filesystem::create_symlink(shared, project_dir + "/.env");
  auto linked = vault("POST", conn("DATABASE_URL")["id"]);
  EXPECT_EQ(linked.status, 409) << linked.body;
  EXPECT_EQ(json::parse(linked.body)["code"], "db_vault_unsupported");
  EXPECT_TRUE(std::filesystem::is_symlink(project_dir + "/.env"));
  EXPECT_EQ(read_all(shared), original);
}

TEST_F(DbVault, ReadOnlyFolderLeavesNoItem) {
  // Root writes into a read-only folder anyway; the vault's own tests cover
  // a failed write under root with a path too long for the temporary file.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  const std::string id = conn("DATABASE_URL")["id"];
  ::chmod(project_dir.c_str(), 0555);
  // The file itself stays writable; it is the folder that takes no new names. Its mode is put back
  // straight after the call, before the checks, so the temporary folder can be removed even if one
  // of them fails.
  auto m = vault("POST", id);
  ::chmod(project_dir.c_str(), 0755);
  EXPECT_EQ(m.status, 500) << m.body;
  EXPECT_EQ(json::parse(m.body)["code"], "db_vault_failed");
  EXPECT_EQ(read_all(project_dir + "/.env"), original);
  EXPECT_EQ(conn("DATABASE_URL").value("vault", ""), "");
  // A failed write must not leave an item behind that no line in .env refers to.
  EXPECT_EQ(vault_items(), "");
}

TEST_F(DbVault, ItemRemovedBehindTheServersBack) {
  const std::string id = conn("DATABASE_URL")["id"];
  auto m = vault("POST", id);
  ASSERT_EQ(m.status, 200) << m.body;
  const std::string entry = json::parse(m.body)["id"];
  // Deleted directly in the keyring, so the running server is not told.
  ASSERT_TRUE(keyring.clear(kService, entry));
  // The cache lives in memory: a new server knows only the keyring.
  s.proc.reset();
  start();
  json lost = conn("DATABASE_URL");
  EXPECT_EQ(lost["vaultLost"], true);
  EXPECT_EQ(lost["vault"], entry);
  auto screen = json::parse(s.call("GET", "/v1/projects/" + project + "/vault").body);
  bool listed = false;
  for (const json& c : screen["connections"]) listed = listed || (c["name"] == "DATABASE_URL" && c["vaultLost"] == true);
  EXPECT_TRUE(listed) << screen.dump();
  // The real address was only in the item, and .env has just the entry and its key, so there is
  // nothing to restore from.
  auto restore = vault("DELETE", lost["id"]);
  EXPECT_EQ(restore.status, 404);
  EXPECT_EQ(json::parse(restore.body)["code"], "db_vault_missing");
}

// What psql prints (stdout and stderr) for one command through a URL, with
// PGAPPNAME set as a tool's environment may set it.
std::string psql(const std::string& url, const std::string& sql) {
  // -At prints bare values and -X skips any psqlrc, so the output can be compared exactly. Both
  // arguments sit in single quotes, so neither url nor sql may contain one. 2>&1 brings the
  // connection errors into the result.
  const std::string cmd = "PGAPPNAME=x PGCONNECT_TIMEOUT=15 psql -AtX '" + url + "' -c '" + sql + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A vaulted value that is no PostgreSQL address (another program's item, or
// one edited behind the server's back: no route stores one) is no address:
// the proxy refuses the line as it does a lost one, and the screen shows it
// lost.
TEST_F(DbVault, AVaultedMySqlAddressIsNoAddress) {
  put(".env", "DATABASE_URL=postgres://app:" + std::string(Postgres::kPassword) + "@127.0.0.1:" +
                  std::to_string(pg->port()) + "/app\n");
  auto m = vault("POST", conn("DATABASE_URL")["id"]);
  ASSERT_EQ(m.status, 200) << m.body;
  const std::string entry = json::parse(m.body)["id"];
  json secret = json::parse(unbase64(keyring.lookup(kService, entry)), nullptr, false);
  // With exceptions off, text that is not JSON gives a discarded value, and indexing that would
  // throw.
  ASSERT_TRUE(secret.is_object());
  secret["value"] = "mysql://app:pw@127.0.0.1:" + std::to_string(pg->port()) + "/app";
  const std::string text = secret.dump();
  // Base64 needs four characters for every three bytes begun, and EVP_EncodeBlock adds a zero
  // byte: 10 bytes take 4 * (12 / 3) + 1 = 17. It returns the length without that zero, 16, and
  // the resize cuts it off.
  std::string encoded(4 * ((text.size() + 2) / 3) + 1, '\0');
  encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                                          reinterpret_cast<const unsigned char*>(text.data()),
                                                          static_cast<int>(text.size()))));
  ASSERT_TRUE(keyring.clear(kService, entry));
  ASSERT_TRUE(keyring.store(kService, entry, encoded));
  // The cache lives in memory: a new server reads the keyring.
  s.proc.reset();
  start();
  std::string url;
  ASSERT_TRUE(RE2::PartialMatch(read_all(project_dir + "/.env"), "DATABASE_URL=\"(postgres://db-[^\"]+)\"", &url));
  const std::string out = psql(url, "select 1");
  EXPECT_NE(out.find("FATAL:  the vault line has no Postgres address"), std::string::npos) << out;
  EXPECT_EQ(conn("DATABASE_URL")["vaultLost"], true);
}

// A tool that reads the vault line out of .env reaches the real database
// through the proxy on the vault address.
TEST_F(DbVault, PsqlThroughTheVaultLine) {
  put(".env", "DATABASE_URL=postgres://app:" + std::string(Postgres::kPassword) + "@127.0.0.1:" +
                  std::to_string(pg->port()) + "/app?sslmode=prefer\n");
  const std::string id = conn("DATABASE_URL")["id"];
  auto m = vault("POST", id);
  ASSERT_EQ(m.status, 200) << m.body;
  std::string url, entry, key;
  // Groups count by their opening bracket: the outer one is the whole URL, then come the entry as
  // user and the key as password.
  ASSERT_TRUE(RE2::PartialMatch(read_all(project_dir + "/.env"), "DATABASE_URL=\"(postgres://(db-[0-9a-f]{12}):([^@]+)@[^\"]+)\"",
                                &url, &entry, &key));
  // The client logs in as the entry, yet the database sees the real user, app; the x comes from
  // PGAPPNAME. The $$ quotes avoid single quotes, which would end the shell argument.
  EXPECT_EQ(psql(url, "select current_user, current_setting($$application_name$$)"), "app|x");

  const std::string refused = "FATAL:  password authentication failed for this Halvorek vault line";
  std::string wrong = url;
  // The first 8 of the key's 24 characters: a correct beginning is not enough.
  wrong.replace(wrong.find(key), key.size(), key.substr(0, 8));
  EXPECT_NE(psql(wrong, "select 1").find(refused), std::string::npos);
  std::string unknown = url;
  // A well-formed entry that does not exist gets the same message as a wrong key, so the answer
  // does not tell which of the two was wrong.
  unknown.replace(unknown.find(entry), entry.size(), "db-000000000000");
  EXPECT_NE(psql(unknown, "select 1").find(refused), std::string::npos);
  // Nothing of the key reached the server's log.
  EXPECT_EQ(s.proc->stderr_text().find(key), std::string::npos);
}

// With port 0 configured the proxy picks its own port, and the lines it
// writes name that one: a line with port 0 would lead nowhere.
TEST_F(DbVault, LinesNameTheBoundPort) {
  // SetUp has already started a server on the fixed port. It has to stop, and vault_addr has to
  // change, before start() reads the address again.
  s.proc.reset();
  vault_addr = "127.0.0.1:0";
  start();
  put(".env", "DATABASE_URL=postgres://app:" + std::string(Postgres::kPassword) + "@127.0.0.1:" +
                  std::to_string(pg->port()) + "/app?sslmode=prefer\n");
  const std::string id = conn("DATABASE_URL")["id"];
  auto m = vault("POST", id);
  ASSERT_EQ(m.status, 200) << m.body;
  std::string url, port;
  ASSERT_TRUE(RE2::PartialMatch(read_all(project_dir + "/.env"), "DATABASE_URL=\"(postgres://[^@]+@127\\.0\\.0\\.1:([0-9]+)/[^\"]*)\"",
                                &url, &port));
  EXPECT_NE(port, "0");
  // Logging in through the line shows that the port it names is the one the proxy listens on.
  EXPECT_EQ(psql(url, "select current_user"), "app");
}

}  // namespace
}  // namespace morvalix::e2e
