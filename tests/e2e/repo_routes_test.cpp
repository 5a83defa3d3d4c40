// A project's folder and git repository through the real server's routes:
// status, diffs, files, log and commits, the raw file route with its
// ranges and conditions, and the write actions against a bare "origin",
// with pull refused while a run of the project is active (the real runner
// and the stand-in claude keep one open).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"
#include "tests/support/standin.h"

namespace morvalix::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::StartedServer;
using testing::TempDir;
namespace fs = std::filesystem;

// An ASSERT in a void helper only returns from the helper itself, so a failing command marks the
// test as failed but the calling code goes on. dir sits between single quotes in the shell line,
// so it must not contain one.
void sh(const std::string& dir, const std::string& cmd) {
  const std::string full = "cd '" + dir + "' && " + cmd + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << full;
}

// Percent-encodes every byte outside letters, digits and "-._~", slashes included: "/etc/x"
// becomes "%2Fetc%2Fx". Looping over unsigned char keeps bytes above 127 from reaching isalnum as
// negative values, which would be undefined.
std::string enc(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for "%", two hex digits and the terminating NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// A server and one repository project in `work`, whose commits carry a
// fixed identity.
struct Fixture {
  // Members are built in this order: work is derived from dir.path, so dir must stay ahead of it.
  // Being first, dir is also destroyed last, after the destructor body has waited for the server.
  TempDir dir;
  StartedServer s;
  std::string work = dir.path + "/work";
  std::string project;

  // With commit false the repository stays without a first commit, which the actions test needs in
  // order to see an empty "head".
  explicit Fixture(bool commit = true) {
    s = testing::start_server(MORVALIX_SERVER_BIN, dir);
    fs::create_directories(work);
    // The identity goes into the repository's own config, so commits made there later by the
    // server's routes find it too. "-b main" fixes the branch name whatever default the machine
    // has.
    sh(work, "git init -q -b main && git config user.name Ann && git config user.email ann@example.com");
    if (commit) {
      testing::write_file(work + "/a.txt", "one\ntwo\n");
      testing::write_file(work + "/w.txt", "w\n");
      // Each -m makes one paragraph: subject, body, then trailers. The trailers sit on adjacent
      // lines of the last paragraph so that git reads them as such, and Morvalix-Task is repeated
      // on purpose: the log has to give "t1,t2".
      sh(work, "git add . && git commit -q -m 'Add a' -m 'Why it came.' -m "
               "'Morvalix-Plan: p1\nMorvalix-Task: t1\nMorvalix-Task: t2'");
    }
    project = add(work);
  }
  // Waits up to 20 seconds for the server to exit, so that it is not still working in the folder
  // when the members are destroyed.
  ~Fixture() {
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
  }
  // Registers a folder under its last path component as name and returns the new project's id. A
  // refused creation is recorded as a failure and gives "", so the caller runs on with an id that
  // matches no project.
  std::string add(const std::string& path) {
    auto created = s.call("POST", "/v1/projects", json{{"path", path}, {"name", fs::path(path).filename().string()}}.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    return created.status == 201 ? json::parse(created.body).at("id").get<std::string>() : "";
  }
  // route starts with a slash and carries its own query string, already encoded.
  testing::Response get(const std::string& route, testing::Env headers = {}) const {
    return s.call("GET", "/v1/projects/" + project + route, "", std::move(headers));
  }
  // A null body is sent as no body at all; dumping it would send the four letters "null".
  testing::Response post(const std::string& route, const json& body = nullptr) const {
    return s.call("POST", "/v1/projects/" + project + route, body.is_null() ? "" : body.dump());
  }
  // Parsing without exceptions turns a broken body into a discarded value instead of throwing out
  // of the test.
  json status() const {
    auto r = get("/git/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
};

// Gives "" when the body is not a JSON object or has no "code", so a comparison with an expected
// code fails with a readable message instead of an exception.
std::string code(const testing::Response& r) {
  auto v = json::parse(r.body, nullptr, false);
  return v.is_object() ? v.value("code", "") : "";
}

TEST(RepoRoutes, StatusDiffLogAndCommits) {
  Fixture f;
  // Compares raw text, so it also holds the server to this key order and to output without spaces.
  EXPECT_EQ(f.get("/git/status").body.find("\"staged\":[],\"unstaged\":[]") != std::string::npos, true)
      << f.get("/git/status").body;
  EXPECT_EQ(code(f.s.call("GET", "/v1/projects/drafts/git/status")), "project_not_found");
  EXPECT_EQ(code(f.s.call("GET", "/v1/projects/nope/git/log")), "project_not_found");

  // The rename is staged, while the third line is written only to the work tree. So b.txt must
  // show up twice: staged as R with 0 added lines, and unstaged as M with 1. The untracked n.txt
  // counts as A with all its 3 lines.
  sh(f.work, "git mv a.txt b.txt");
  testing::write_file(f.work + "/b.txt", "one\ntwo\nthree\n");
  testing::write_file(f.work + "/n.txt", "x\ny\nz\n");
  json st = f.status();
  ASSERT_EQ(st["staged"].size(), 1u) << st;
  // The extra parentheses are needed: braces do not stop the preprocessor from splitting macro
  // arguments at commas.
  EXPECT_EQ(st["staged"][0], (json{{"path", "b.txt"}, {"from", "a.txt"}, {"kind", "R"}, {"added", 0}, {"deleted", 0}}));
  EXPECT_EQ(st["unstaged"], (json{{{"path", "b.txt"}, {"kind", "M"}, {"added", 1}, {"deleted", 0}},
                                  {{"path", "n.txt"}, {"kind", "A"}, {"added", 3}, {"deleted", 0}}}));
  EXPECT_EQ(st["branch"], "main");
  EXPECT_EQ(st["head"].get<std::string>().size(), 40u);

  // No path, an absolute one, one that climbs out and one with git's pathspec magic are all
  // refused. The last two have a good path and a bad commit value, yet answer with the same code.
  for (const std::string& bad : std::vector<std::string>{"", "?path=" + enc("/etc/x"), "?path=" + enc("../x"), "?path=" + enc(":(glob)*"),
                                "?path=a.txt&commit=ABCD", "?path=a.txt&commit=abc"}) {
    auto r = f.get("/git/diff" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(code(r), "path_invalid") << bad;
  }
  // git diff has nothing to say about an untracked file, so the expected patch is a whole new file
  // against /dev/null: no old lines, "+1,3" for the three new ones.
  auto added = f.get("/git/diff?path=n.txt");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(json::parse(added.body)["text"], "--- /dev/null\n+++ b/n.txt\n@@ -0,0 +1,3 @@\n+x\n+y\n+z\n");
  // git's own patch of the index side (limited to the one path, so the
  // rename shows as the new file).
  auto staged = json::parse(f.get("/git/diff?path=b.txt&staged=1").body);
  EXPECT_NE(staged["text"].get<std::string>().find("+++ b/b.txt\n"), std::string::npos) << staged;
  // The index holds the renamed file with its two old lines; the third exists only in the work
  // tree and must not leak into the staged patch.
  EXPECT_EQ(staged["text"].get<std::string>().find("+three"), std::string::npos) << staged;

  // Each line is 2 + 3 + 4 + 1 = 10 bytes, with characters of different widths, so a cut at a
  // fixed byte count is likely to land inside one. The file passes 2 MiB, twice what the patch may
  // hold.
  std::string big;
  while (big.size() < (2u << 20)) big += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x99\x82\n";
  testing::write_file(f.work + "/w.txt", big);
  auto cut = f.get("/git/diff?path=w.txt");
  ASSERT_EQ(cut.status, 200);
  json patch = json::parse(cut.body);
  EXPECT_TRUE(patch["truncated"].get<bool>());
  const std::string text = patch["text"];
  EXPECT_LE(text.size(), 1u << 20);
  // A UTF-8 character has at most 4 bytes, so backing up to a whole one drops at most 3: the text
  // must be between 1048573 and 1048576 bytes long.
  EXPECT_GT(text.size(), (1u << 20) - 4);
  EXPECT_EQ(text.find("\xef\xbf\xbd"), std::string::npos) << "no replaced characters: the cut keeps whole ones";

  // A negative skip counts as none, and so does one that is not a number: "skip=x" below has to
  // give the very same body.
  auto log = f.get("/git/log?skip=-5");
  ASSERT_EQ(log.status, 200) << log.body;
  json commits = json::parse(log.body)["commits"];
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0]["plan"], "p1");
  EXPECT_EQ(commits[0]["task"], "t1,t2");
  EXPECT_EQ(commits[0]["subject"], "Add a");
  EXPECT_EQ(f.get("/git/log?skip=x").body, log.body);
  EXPECT_EQ(json::parse(f.get("/git/log?skip=1").body)["commits"], json::array());

  const std::string sha = commits[0]["sha"];
  auto detail = f.get("/git/commits/" + sha);
  ASSERT_EQ(detail.status, 200) << detail.body;
  json d = json::parse(detail.body);
  // Neither the subject nor the trailer lines are repeated in the body.
  EXPECT_EQ(d["body"], "Why it came.");
  EXPECT_EQ(d["plan"], "p1");
  // This commit has no parent, so both of its files must still be listed, as additions against
  // nothing.
  EXPECT_EQ(d["files"].size(), 2u);
  // Two kinds of bad commit: "XYZ" is malformed and gets 400's path_invalid code, while "abcdef12"
  // is well formed but names no commit here and gets a 409.
  EXPECT_EQ(code(f.get("/git/commits/XYZ")), "path_invalid");
  EXPECT_EQ(f.get("/git/commits/abcdef12").status, 409);
  EXPECT_EQ(code(f.get("/git/commits/abcdef12")), "not_git_repo");

  // A folder without a repository: no status, no log, a walked file list.
  const std::string plain = f.dir.path + "/plain";
  // Of these four files only src/main.c may be listed: the walk has to leave out .git and
  // node_modules at any depth, not just at the top.
  testing::write_file(plain + "/src/main.c", "int main;\n");
  testing::write_file(plain + "/sub/.git/config", "");
  testing::write_file(plain + "/node_modules/m/index.js", "");
  testing::write_file(plain + "/src/node_modules/x.js", "");
  const std::string other = f.add(plain);
  EXPECT_EQ(code(f.s.call("GET", "/v1/projects/" + other + "/git/status")), "not_git_repo");
  EXPECT_EQ(code(f.s.call("GET", "/v1/projects/" + other + "/git/log")), "not_git_repo");
  EXPECT_EQ(f.s.call("GET", "/v1/projects/" + other + "/files").body,
            "{\"paths\":[\"src/main.c\"],\"truncated\":false}\n");
  // The project stays registered while its folder goes away, which must answer differently from an
  // unknown id.
  fs::remove_all(plain);
  auto gone = f.s.call("GET", "/v1/projects/" + other + "/files");
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(code(gone), "project_missing");
}

TEST(RepoRoutes, FilesAndTheRawRoute) {
  Fixture f;
  testing::write_file(f.work + "/page.html", "<html><script>alert(1)</script></html>\n");
  testing::write_file(f.work + "/data", "0123456789abcdefghij");
  testing::write_file(f.work + "/big.txt", std::string(2u << 20, 'b'));
  // Both links lead out of the project, one by an absolute target and one by a relative one.
  fs::create_symlink("/etc/passwd", f.work + "/out");
  fs::create_symlink("../secret", f.work + "/up");
  ASSERT_EQ(::mkfifo((f.work + "/fifo").c_str(), 0600), 0);

  // page.html was never added to git, so the list has to cover untracked files as well.
  json files = json::parse(f.get("/files").body);
  EXPECT_FALSE(files["truncated"].get<bool>());
  EXPECT_NE(std::find(files["paths"].begin(), files["paths"].end(), "page.html"), files["paths"].end()) << files;

  auto big = f.get("/file?path=big.txt");
  ASSERT_EQ(big.status, 200);
  json file = json::parse(big.body);
  // "size" is the file's real size, 2097152, although the text stops at 1048576 bytes.
  EXPECT_EQ(file["size"], 2 << 20);
  EXPECT_EQ(file["text"].get<std::string>().size(), 1u << 20);
  EXPECT_TRUE(file["truncated"].get<bool>());

  // Refused at once, without blocking on the pipe.
  for (const char* bad : {"out", "up", "fifo", ".git", "missing", "%2Fetc%2Fpasswd", "..%2Fx", ""}) {
    for (const char* route : {"/file?path=", "/raw?path="}) {
      // A plain open of a FIFO for reading waits for a writer, and none ever comes here. The time
      // limit catches a route that opens first and checks the file type afterwards.
      const auto started = std::chrono::steady_clock::now();
      auto r = f.get(std::string(route) + bad);
      EXPECT_EQ(r.status, 400) << route << bad << ": " << r.body;
      EXPECT_EQ(code(r), "path_invalid") << route << bad;
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
  }

  auto html = f.get("/raw?path=page.html");
  ASSERT_EQ(html.status, 200);
  // rfind with position 0 is a prefix test, so a charset may follow the type.
  EXPECT_EQ(html.header("Content-Type").value_or("").rfind("text/html", 0), 0u) << html.header("Content-Type").value_or("");
  // The page is served as real HTML, script included. "sandbox" makes a browser load it in an
  // opaque origin with scripts off, and "nosniff" keeps it from guessing another type.
  EXPECT_EQ(html.header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(html.header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(html.header("Last-Modified").has_value());

  auto whole = f.get("/raw?path=data");
  EXPECT_EQ(whole.body, "0123456789abcdefghij");
  // The name has no extension, so the type can only come from the content.
  EXPECT_EQ(whole.header("Content-Type").value_or("").rfind("text/plain", 0), 0u) << "sniffed";
  auto first = f.get("/raw?path=data", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, "0123456789");
  // Range ends are inclusive: 0-9 is ten bytes out of 20.
  EXPECT_EQ(first.header("Content-Range"), "bytes 0-9/20");
  // "-3" is a suffix range, the last three bytes: 17 to 19, "hij". Two ranges make the answer
  // multipart, each part with its own Content-Range, a blank line and its bytes; the last boundary
  // is closed by an extra "--".
  auto two = f.get("/raw?path=data", {{"Range", "bytes=0-1,-3"}});
  EXPECT_EQ(two.status, 206);
  const std::string multi = two.header("Content-Type").value_or("");
  ASSERT_EQ(multi.rfind("multipart/byteranges; boundary=", 0), 0u) << multi;
  const std::string boundary = multi.substr(multi.find('=') + 1);
  EXPECT_NE(two.body.find("Content-Range: bytes 0-1/20\r\n"), std::string::npos) << two.body;
  EXPECT_NE(two.body.find("\r\n\r\n01\r\n--" + boundary), std::string::npos) << two.body;
  EXPECT_NE(two.body.find("Content-Range: bytes 17-19/20\r\n"), std::string::npos) << two.body;
  EXPECT_NE(two.body.find("\r\n\r\nhij\r\n--" + boundary + "--\r\n"), std::string::npos) << two.body;
  auto past = f.get("/raw?path=data", {{"Range", "bytes=999999-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.header("Content-Range"), "bytes */20");

  // The tag is sent back exactly as received, quotes included.
  const std::string etag = whole.header("ETag").value_or("");
  ASSERT_FALSE(etag.empty());
  // A cache condition that finds the file unchanged gives 304. A failed precondition gives 412: a
  // tag that does not match, or a date in 1994 that the file, written just now, is newer than.
  EXPECT_EQ(f.get("/raw?path=data", {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(f.get("/raw?path=data", {{"If-None-Match", "\"other\""}}).status, 200);
  EXPECT_EQ(f.get("/raw?path=data", {{"If-Modified-Since", whole.header("Last-Modified").value_or("")}}).status, 304);
  EXPECT_EQ(f.get("/raw?path=data", {{"If-Match", "\"other\""}}).status, 412);
  EXPECT_EQ(f.get("/raw?path=data", {{"If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}).status, 412);
  // A stale If-Range sends the whole file.
  auto stale = f.get("/raw?path=data", {{"Range", "bytes=0-1"}, {"If-Range", "\"other\""}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body.size(), 20u);

  // The request is written by hand on a raw connection so that the exact bytes of the answer can
  // be checked. HEAD has to announce the same length as GET, 20.
  testing::Conn c(f.s.addr);
  c.send("HEAD /v1/projects/" + f.project + "/raw?path=data HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + f.s.token +
         "\r\n\r\n");
  const std::string head = c.read_until("\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: 20\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "no body follows: " << head;
}

TEST(RepoRoutes, ActionsAndPullWhileARunIsActive) {
  Fixture f(false);
  testing::write_file(f.work + "/a.txt", "a\n");
  testing::write_file(f.work + "/b.txt", "b\n");
  // Both the project and the body are bad; the expected code shows that the body is judged first.
  EXPECT_EQ(code(f.s.call("POST", "/v1/projects/nope/git/stage", "{")), "invalid_request");
  EXPECT_EQ(code(f.post("/git/stage", json{{"paths", json::array()}})), "path_invalid");
  EXPECT_EQ(code(f.post("/git/stage", json{{"paths", {":(glob)*"}}})), "path_invalid");
  EXPECT_EQ(code(f.post("/git/stage", json{{"paths", "a.txt"}})), "invalid_request");
  // The same empty list that was refused above is accepted once "all" is true.
  auto all = f.post("/git/stage", json{{"all", true}, {"paths", json::array()}});
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(json::parse(all.body)["staged"].size(), 2u);
  EXPECT_EQ(json::parse(all.body)["head"], "");
  // Before the first commit: out of the index, nothing to restore from.
  auto un = f.post("/git/unstage", json{{"paths", {"b.txt"}}});
  ASSERT_EQ(un.status, 200) << un.body;
  // Only a.txt is left in the index, and so it alone goes into the first commit below.
  EXPECT_EQ(json::parse(un.body)["staged"].size(), 1u);

  auto blank = f.post("/git/commit", json{{"message", "   "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(code(blank), "commit_message_empty");
  // The refused message must not have made a commit.
  EXPECT_EQ(f.status()["head"], "");
  auto committed = f.post("/git/commit", json{{"message", "first"}});
  ASSERT_EQ(committed.status, 200) << committed.body;
  EXPECT_EQ(json::parse(committed.body)["head"].get<std::string>().size(), 40u);

  sh(f.dir.path, "git init -q --bare -b main origin.git");
  sh(f.work, "git remote add origin '" + f.dir.path + "/origin.git'");

  // A chat run of the project stays open until the stand-in answers it.
  testing::StandinRunner runner(f.s, f.dir.path, f.dir.path + "/standin", MORVALIX_RUNNER_BIN, MORVALIX_STANDIN_PATH);
  // The thread ties the run to this project; pull is refused on account of the project's runs.
  auto thread = f.s.call("PUT", "/v1/threads/c1",
                         json{{"project_id", f.project}, {"provider", "claude"}, {"title", "busy"}}.dump());
  ASSERT_EQ(thread.status / 100, 2) << thread.body;
  auto run = f.s.call("POST", "/v1/runs",
                      json{{"client_request_id", "r1"}, {"thread_id", "c1"}, {"provider", "claude"}, {"text", "hi"}}.dump());
  ASSERT_EQ(run.status, 202) << run.body;
  ASSERT_TRUE(testing::eventually([&] { return runner.started(1); })) << runner.stderr_text();
  auto busy = f.post("/git/pull");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(code(busy), "run_busy");
  // Push is allowed during the run. It also sets the upstream, which the branch did not have
  // before and which the later pull relies on.
  auto pushed = f.post("/git/push");
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  EXPECT_EQ(json::parse(pushed.body)["upstream"], "origin/main");
  runner.answer(1, "Done.");
  // The end of the run reaches the server some time after the answer, so the pull is retried until
  // it is let through. The last call runs only on failure, to show the body.
  ASSERT_TRUE(testing::eventually([&] { return f.post("/git/pull").status == 200; })) << f.post("/git/pull").body;

  // Another clone moves origin on while a local commit waits: the push is
  // rejected, and the pull cannot fast-forward.
  const std::string other = f.dir.path + "/other";
  sh(f.dir.path, "git clone -q origin.git other");
  testing::write_file(other + "/o.txt", "o\n");
  // The fresh clone has no identity in its config, so the commit gets one on the command line.
  sh(other, "git add o.txt && git -c user.name=O -c user.email=o@e commit -q -m other && git push -q");
  testing::write_file(f.work + "/c.txt", "c\n");
  ASSERT_EQ(f.post("/git/stage", json{{"paths", {"c.txt"}}}).status, 200);
  ASSERT_EQ(f.post("/git/commit", json{{"message", "mine"}}).status, 200);
  for (const char* route : {"/git/push", "/git/pull"}) {
    auto r = f.post(route);
    EXPECT_EQ(r.status, 409) << route;
    json body = json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.value("code", ""), "git_failed") << r.body;
    EXPECT_FALSE(body.value("detail", "").empty()) << r.body;
  }
  // The runner is stopped while the server is still up; f's destructor ends the server afterwards.
  runner.stop();
}

}  // namespace
}  // namespace morvalix::e2e
