/*
 * Exercises the token, the connection file, the bearer guard and the runner proof against real
 * files in /tmp and recorded responses. The file tests write, kill or replace through the public
 * functions and then look at bytes, modes and directory entries. The guard and proof tests build
 * one handler and send a table of requests through it, with a fresh recorder and request for each
 * row. Rows carry a name that is printed when an expectation fails.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "common/fs/fs.h"
#include "common/linkproof/linkproof.h"
#include "server/internal/auth/middleware.h"
#include "server/internal/auth/proof.h"
#include "server/internal/auth/token.h"
#include "tests/support/recording_writer.h"

namespace morvalix::auth {
namespace {

namespace fsys = std::filesystem;

// Gives a test its own directory and removes it with all its contents at scope end, so the entry
// counts below see only what the test itself made.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/morvalix-auth-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fsys::remove_all(path); }
  fsys::path path;
};

TEST(Token, IsSixtyFourLowercaseHexDigits) {
  auto a = NewToken();
  auto b = NewToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(Connection, FileIsPrivateCompactAndNeverFollowsALink) {
  TempDir dir;
  fsys::path file = dir.path / "sub" / "connection.json";
  // A link planted where a careless writer would put its temporary file.
  fsys::create_directories(file.parent_path());
  fsys::path victim = dir.path / "victim";
  std::ofstream(victim) << "keep";
  fsys::create_symlink(victim, file.string() + ".tmp");

  ASSERT_TRUE(WriteConnection(file, "127.0.0.1:7317", std::string(64, 'a')).has_value());
  auto bytes = fs::read_file(file);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"addr":"127.0.0.1:7317","token":")" + std::string(64, 'a') + "\"}");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that stat also reports in st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*fs::read_file(victim), "keep");
  // Only the file and the planted link remain: no temporary file is left.
  int entries = 0;
  for (auto& e : fsys::directory_iterator(file.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);

  // A fresh folder is created private.
  fsys::path other = dir.path / "new" / "c.json";
  ASSERT_TRUE(WriteConnection(other, "127.0.0.1:1", "t").has_value());
  ASSERT_EQ(::stat(other.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A writer process is killed at varying moments of its write loop, and a reader must then find
// either the complete old bytes or the complete new ones. This holds because WriteConnection
// replaces the file by a rename; writing in place could leave a cut or mixed file.
TEST(Connection, AKilledWriterLeavesTheEarlierFileWhole) {
  TempDir dir;
  fsys::path file = dir.path / "connection.json";
  const std::string old_token(64, 'o');
  ASSERT_TRUE(WriteConnection(file, "127.0.0.1:1111", old_token).has_value());
  const std::string old_bytes = *fs::read_file(file);
  const std::string new_bytes = EncodeConnection({"127.0.0.1:2222", std::string(64, 'n')});
  // The pause before the kill grows from 200 to 3050 microseconds over the twenty rounds, so the
  // signal lands at different points of a write.
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child never leaves this loop except by SIGKILL. Were it to return, it would run the
      // rest of the test and delete the directory the parent still uses.
      for (;;) (void)WriteConnection(file, "127.0.0.1:2222", std::string(64, 'n'));
    }
    ::usleep(200 + round * 150);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto now = fs::read_file(file);
    ASSERT_TRUE(now);
    EXPECT_TRUE(*now == old_bytes || *now == new_bytes) << *now;
    // Puts the old bytes back, so the next round can again tell a replaced file from an untouched
    // one.
    ASSERT_TRUE(WriteConnection(file, "127.0.0.1:1111", old_token).has_value());
  }
}

TEST(Bearer, Checks) {
  const std::string token(64, 'f');
  struct Case {
    std::string header;
    bool ok;
  };
  // The scheme is matched with its case and exactly one space: a second space becomes part of the
  // given token and makes it 65 characters long. The row ending in "e" has the right length and
  // differs only in its last character, so it fails in the byte comparison and not in the length
  // test.
  const Case cases[] = {
      {"Bearer " + token, true},
      {"bearer " + token, false},
      {"Bearer  " + token, false},
      {"Bearer " + token + "0", false},
      {"Bearer " + token.substr(1), false},
      {"Bearer " + std::string(63, 'f') + "e", false},
      {"", false},
      {token, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validBearer(c.header, token), c.ok) << c.header;
}

TEST(Require, GuardMatrix) {
  const std::string token(64, 'a');
  const std::vector<std::string> origins = {"morvalix://localhost", "http://morvalix.localhost",
                                            "http://localhost:1420"};
  // The wrapped handler writes a fixed body, so "served" in a response shows that the request got
  // through the guard.
  auto handler = Require(origins, token, [](http::ResponseWriter& w, http::Request&) { w.write("served"); });
  struct Case {
    std::string name, method, path, origin, auth;
    int status;
    std::string body;
    bool cors;
  };
  const std::string good = "Bearer " + token;
  // The rows pin the order of the checks. A foreign origin gets 403 even with a good token, while
  // an allowed origin without a token gets 401 with CORS headers, since those are set before the
  // bearer check. The callback is served even for a foreign origin and without CORS headers,
  // because it bypasses the guard; another method or a longer path does not.
  const Case cases[] = {
      {"no token", "GET", "/v1/health", "", "", 401, "{\"code\":\"auth_missing\"}\n", false},
      {"wrong token", "GET", "/v1/health", "", "Bearer " + std::string(64, 'b'), 401,
       "{\"code\":\"auth_missing\"}\n", false},
      {"token, no origin", "GET", "/v1/health", "", good, 200, "served", false},
      {"allowed origin, no token", "GET", "/v1/x", "morvalix://localhost", "", 401, "{\"code\":\"auth_missing\"}\n",
       true},
      {"allowed origin, token", "POST", "/v1/x", "http://localhost:1420", good, 200, "served", true},
      {"foreign origin", "GET", "/v1/x", "http://evil.example", good, 403, "{\"code\":\"origin_forbidden\"}\n",
       false},
      {"origin case differs", "GET", "/v1/x", "Morvalix://localhost", good, 403,
       "{\"code\":\"origin_forbidden\"}\n", false},
      {"preflight", "OPTIONS", "/v1/anything", "http://morvalix.localhost", "", 204, "", true},
      {"preflight without origin", "OPTIONS", "/v1/anything", "", "", 204, "", false},
      {"oauth callback", "GET", "/oauth/x/callback", "http://evil.example", "", 200, "served", false},
      {"oauth callback POST", "POST", "/oauth/x/callback", "", "", 401, "{\"code\":\"auth_missing\"}\n", false},
      {"oauth callback subpath", "GET", "/oauth/x/callback/x", "", "", 401, "{\"code\":\"auth_missing\"}\n", false},
  };
  for (const auto& c : cases) {
    testing::RecordingWriter w;
    auto r = testing::make_request(c.method, c.path);
    // An empty field in a row means the header is not sent at all.
    if (!c.origin.empty()) r.headers.add("Origin", c.origin);
    if (!c.auth.empty()) r.headers.add("Authorization", c.auth);
    handler(w, r);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(w.headers.has("Access-Control-Allow-Origin"), c.cors) << c.name;
    if (c.cors) {
      // The guard echoes the one origin that asked, not the whole list and not a wildcard.
      EXPECT_EQ(w.headers.get("Access-Control-Allow-Origin"), c.origin) << c.name;
      EXPECT_EQ(w.headers.get("Access-Control-Allow-Headers"), "Authorization, Content-Type, Last-Event-ID");
      EXPECT_EQ(w.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      EXPECT_EQ(w.headers.get("Vary"), "Origin");
    }
    if (c.status == 401 || c.status == 403) {
      EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff") << c.name;
    }
  }
}

// An empty list allows no origin, not every origin: the request carries a good token and is still
// refused. Requests without an Origin header are not affected by the list.
TEST(Require, EmptyOriginListRefusesEveryOrigin) {
  const std::string token(64, 'a');
  auto handler = Require({}, token, [](http::ResponseWriter& w, http::Request&) { w.write("served"); });
  testing::RecordingWriter w;
  auto r = testing::make_request("GET", "/v1/browser/native-host");
  r.headers.add("Origin", "morvalix://localhost");
  r.headers.add("Authorization", "Bearer " + token);
  handler(w, r);
  EXPECT_EQ(w.status, 403);
}

// A stopping server may delete the file only if its own token is in it. Each other content must
// survive byte for byte, because RemoveConnection moves the file aside to read it and then has to
// put it back.
TEST(Connection, RemovedOnlyWhileItHoldsThisServersToken) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // none: no file
    bool removed;
  };
  const std::string ours = std::string(64, 'o');
  // Broken JSON and a numeric token count as not ours and are no error; a missing file also gives
  // a plain false.
  const std::vector<Case> cases = {
      {"ours", EncodeConnection({"127.0.0.1:1", ours}), true},
      {"a newer server's", EncodeConnection({"127.0.0.1:2", std::string(64, 'n')}), false},
      {"not JSON", std::string("{"), false},
      {"token of another type", std::string(R"({"addr":"127.0.0.1:1","token":5})"), false},
      {"no file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fsys::path file = dir.path / "connection.json";
    if (c.before) {
      ASSERT_TRUE(fs::write_file_atomic(file, *c.before, 0600).has_value());
    }
    auto r = RemoveConnection(file, ours);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.removed) << c.name;
    if (c.before && !c.removed) {
      EXPECT_EQ(fs::read_file(file).value_or(""), *c.before) << c.name;
    } else {
      // Covers both the row where the file was removed and the row where there was none to begin
      // with.
      EXPECT_FALSE(fsys::exists(file)) << c.name;
    }
    // Nothing is left beside it.
    int entries = 0;
    for (auto& e : fsys::directory_iterator(dir.path)) {
      (void)e;
      ++entries;
    }
    // One entry if the file was put back, otherwise none; a forgotten file under the aside name
    // would raise the count.
    EXPECT_EQ(entries, c.before && !c.removed ? 1 : 0) << c.name;
  }
}

// The proof handler is called directly and gets no Authorization header in any row, since its
// callers do not yet trust the server with the token.
TEST(RunnerProof, AnswersTheNonceWithoutTheToken) {
  const std::string token(64, 't');
  const std::string nonce(64, '1');
  auto h = RunnerProof(token);
  struct Case {
    std::string name;
    std::string target;
    bool origin;
    int status;
  };
  // A valid nonce must appear exactly once: sending the same one twice is refused although both
  // values agree. The page row has a good nonce too, so its 403 comes from the Origin header
  // alone.
  const std::vector<Case> cases = {
      {"nonce", "/v1/runner/proof?nonce=" + nonce, false, 200},
      {"from a web page", "/v1/runner/proof?nonce=" + nonce, true, 403},
      {"no nonce", "/v1/runner/proof", false, 400},
      {"short nonce", "/v1/runner/proof?nonce=abc", false, 400},
      {"two nonces", "/v1/runner/proof?nonce=" + nonce + "&nonce=" + nonce, false, 400},
      {"bad query", "/v1/runner/proof?nonce=%zz", false, 400},
  };
  for (const auto& c : cases) {
    testing::RecordingWriter w;
    auto r = testing::make_request("GET", c.target);
    if (c.origin) r.headers.add("Origin", "http://localhost:1420");
    h(w, r);
    EXPECT_EQ(w.status, c.status) << c.name << " " << w.body;
    // Checked for refusals as well, so no answer may carry the token.
    EXPECT_EQ(w.body.find(token), std::string::npos) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(w.body, R"({"proof":")" + linkproof::prove(token, nonce) + "\"}");
      EXPECT_TRUE(linkproof::check(token, nonce, linkproof::prove(token, nonce)));
    }
  }
}

}  // namespace
}  // namespace morvalix::auth
