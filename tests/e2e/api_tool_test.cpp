// The HTTP request screen through the real server: a project's request file
// and environment files, the requests sent to a loopback stand-in, the runs
// kept in the server's database and announced as events.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/http_client.h"
#include "tests/support/http_standin.h"
#include "tests/support/patience.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"
#include "tests/support/server_process.h"

namespace morvalix::e2e {
namespace {

using json = nlohmann::json;
using testing::StandinAnswer;

constexpr const char* kKey = "real-api-key-42";

// GoogleTest builds a new fixture for each test, so the history starts empty and exact counts such
// as 2 or 20 runs hold.
class ApiTool : public ::testing::Test {
 protected:
  void SetUp() override {
    project_dir = dir.path + "/project";
    other_dir = dir.path + "/other";
    std::filesystem::create_directories(project_dir + "/api");
    std::filesystem::create_directories(other_dir);
    // Run ids use the position in this file: #0 is login, #1 is me. The second request depends on
    // the first, as its bearer token comes from login's response body.
    put("api/requests.http",
        "### login\n# @name login\nPOST " + upstream.url() +
            "/login\nContent-Type: application/json\n\n{\"user\":\"u\"}\n# @expect status == 200\n\n"
            "### me\n# @name me\nGET {{base}}/me\nAuthorization: Bearer {{login.response.body.token}}\n"
            "X-Api-Key: {{apiKey}}\n# @expect status == 200\n");
    put("http-client.env.json",
        json{{"dev", {{"base", upstream.url()}}}, {"prod", {{"base", upstream.url()}}}}.dump());
    // The key is in the private file under $shared and in neither named environment, so a dev run
    // that sends it proves the shared values are merged in.
    put("http-client.private.env.json", json{{"$shared", {{"apiKey", kKey}}}}.dump());
    s = testing::start_server(MORVALIX_SERVER_BIN, dir);
    project = create(project_dir);
    other = create(other_dir);
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed
  // creation is reported and yields an empty id.
  std::string create(const std::string& path) {
    auto created = s.call("POST", "/v1/projects", json{{"path", path}}.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    return created.status == 201 ? json::parse(created.body).at("id").get<std::string>() : "";
  }
  // The parent folder must exist already. The temporary stream closes at the end of the statement,
  // so the data is on disk before the next call to the server.
  void put(const std::string& rel, const std::string& data) {
    std::ofstream(project_dir + "/" + rel, std::ios::binary) << data;
  }
  std::string file() {
    std::ifstream f(project_dir + "/api/requests.http", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // An empty id stands for the main project. The rest is either empty, which asks for the listing,
  // or starts with its own slash or query.
  testing::Response api(const std::string& method, const std::string& rest, const std::string& body = "",
                        const std::string& id = "") {
    return s.call(method, "/v1/projects/" + (id.empty() ? project : id) + "/api" + rest, body);
  }
  // Parsing runs without exceptions, so a reply that isn't JSON gives a discarded value. On the
  // returned temporary, indexing an object by a missing key gives null, which then fails the
  // comparison.
  static json body(const testing::Response& r) { return json::parse(r.body, nullptr, false); }
  std::string sql(const std::string& q) { return testing::sql(s.db, q); }

  testing::TempDir dir;
  testing::HttpStandin upstream;
  std::string project_dir, other_dir, project, other;
  testing::StartedServer s;
};

TEST_F(ApiTool, BatchSendsRealValuesAndShowsAndKeepsMaskedOnes) {
  // The second answer echoes the key back, so masking is tested on a response body as well as on
  // the header that was sent.
  upstream.script({StandinAnswer{.body = R"({"token":"tok-9"})"},
                   StandinAnswer{.body = std::string(R"({"echo":")") + kKey + "\"}"}});
  auto r = api("POST", "/run-all", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["passed"], 2);
  EXPECT_EQ(body(r)["env"], "dev");
  // Searches the raw reply rather than one field, so the key may not turn up in any part of it.
  EXPECT_EQ(r.body.find(kKey), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("••••••"), std::string::npos);
  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-9");
  EXPECT_EQ(seen[1].header("X-Api-Key"), kKey);

  EXPECT_EQ(sql("SELECT count(*) FROM api_runs"), "2");
  EXPECT_EQ(sql(std::string("SELECT count(*) FROM api_runs WHERE result LIKE '%") + kKey + "%'"), "0");
  // One row of the two, because login neither sends nor receives the key and so has nothing to
  // mask.
  EXPECT_EQ(sql("SELECT count(*) FROM api_runs WHERE result LIKE '%••••••%'"), "1");
  // One announcement per run, without the result.
  EXPECT_EQ(sql("SELECT count(*) FROM events WHERE type = 'api.run_changed'"), "2");
  EXPECT_EQ(sql("SELECT count(*) FROM events WHERE type = 'api.run_changed' AND envelope LIKE '%\"result\"%'"), "0");

  auto tests = api("GET", "/tests");
  ASSERT_EQ(tests.status, 200) << tests.body;
  ASSERT_EQ(body(tests)["tests"].size(), 2u);
  EXPECT_EQ(body(tests)["tests"][0]["latest"][0]["state"], "pass");
  auto listed = api("GET", "");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(body(listed)["files"][0]["requests"][1]["last"]["state"], "pass");
  // The two are dev and prod; $shared is not listed as an environment.
  EXPECT_EQ(body(listed)["envs"].size(), 2u);
}

TEST_F(ApiTool, HistoryKeepsTwentyPerTestAndEnvironment) {
  upstream.fallback(StandinAnswer{.body = R"({"token":"t"})"});
  // The prod run comes first and is therefore the oldest. If the limit were shared between
  // environments, the 21 dev runs after it would push it out.
  ASSERT_EQ(api("POST", "/run", R"({"id":"api/requests.http#0","env":"prod"})").status, 200);
  for (int i = 0; i < 21; ++i) {
    auto r = api("POST", "/run", R"({"id":"api/requests.http#0"})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // History is keyed by file and request name, while runs are started by file and position: #0
  // becomes ::login.
  const std::string key = "api/requests.http::login";
  EXPECT_EQ(sql("SELECT count(*) FROM api_runs WHERE test_key = '" + key + "' AND env = 'dev'"), "20");
  EXPECT_EQ(sql("SELECT count(*) FROM api_runs WHERE env = 'prod'"), "1");

  // Five of the 20 kept runs fit the page, so has_more must be true. The list leaves out the
  // result, which comes with the single run fetched below.
  auto page = api("GET", "/runs?key=" + key + "&env=dev&limit=5");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(body(page)["runs"].size(), 5u);
  EXPECT_EQ(body(page)["has_more"], true);
  EXPECT_FALSE(body(page)["runs"][0].contains("result"));
  const std::string run_id = body(page)["runs"][0]["run_id"];
  auto one = api("GET", "/runs/" + run_id);
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_TRUE(body(one).contains("result"));
  // The run exists, but under the first project, so asking through the other one must answer as if
  // it did not.
  auto foreign = api("GET", "/runs/" + run_id, "", other);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(body(foreign)["code"], "api_run_not_found");

  // Covers a missing, empty, blank or repeated key, limits on either side of the accepted range, a
  // limit that is no number, a negative offset and a repeated env.
  for (const std::string q : {"", "?key=", "?key=%20", "?key=a&key=b", "?key=a&limit=0", "?key=a&limit=101",
                              "?key=a&limit=x", "?key=a&offset=-1", "?key=a&env=x&env=y"}) {
    auto bad = api("GET", "/runs" + q);
    EXPECT_EQ(bad.status, 400) << q;
    EXPECT_EQ(body(bad)["code"], "invalid_request") << q;
  }
  // A key without runs is no error: it gives an empty page that also shows the defaults, offset 0
  // and limit 20.
  auto defaults = api("GET", "/runs?key=a");
  EXPECT_EQ(body(defaults), json::parse(R"({"runs":[],"offset":0,"limit":20,"has_more":false})"));
}

// A batch whose later request hangs, the server stopped (or killed) meanwhile:
// after the restart the runs that finished before the stop are in the history.
TEST_F(ApiTool, RunsFinishedBeforeAStopMidBatchAreKept) {
  using namespace std::chrono_literals;
  constexpr int kFast = 5;
  // Holds back /slow for five seconds; nullopt leaves the other targets to the fallback set below.
  upstream.respond([](const testing::StandinRequest& r) -> std::optional<StandinAnswer> {
    if (r.target == "/slow") return StandinAnswer{.body = "{}", .delay = 5s};
    return std::nullopt;
  });
  upstream.fallback(StandinAnswer{.body = "{}"});
  struct Case {
    std::string file;
    int sig;
    // SIGKILL gives the server no chance to write at the stop: what it has
    // written by then is what is kept.
    std::chrono::milliseconds wait;
  };
  // Each case has its own file, so its history keys, such as api/term.http::r0, don't mix with the
  // other's. The second case runs on the server that the first one restarted.
  for (const Case& c : std::vector<Case>{{"term", SIGTERM, 0ms}, {"kill", SIGKILL, 1000ms}}) {
    SCOPED_TRACE(c.file);
    std::string text;
    for (int i = 0; i < kFast; ++i) {
      text += "### r" + std::to_string(i) + "\nGET " + upstream.url() + "/r\n# @expect status == 200\n\n";
    }
    text += "### slow\nGET " + upstream.url() + "/slow\n# @expect status == 200\n\n### after\nGET " +
            upstream.url() + "/after\n# @expect status == 200\n";
    put("api/" + c.file + ".http", text);
    const std::size_t before = upstream.count();
    // The call blocks until the batch ends, so it needs its own thread while this one stops the
    // server.
    auto batch = std::async(std::launch::async, [&] {
      return api("POST", "/run-all", json{{"file", "api/" + c.file + ".http"}}.dump());
    });
    const auto until = std::chrono::steady_clock::now() + testing::patient(10s);
    while (upstream.count() < before + kFast + 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    // Requests go out in file order, so the arrival of /slow means the five fast ones have been
    // answered, and an exact count means /after has not been sent.
    ASSERT_EQ(upstream.count(), before + kFast + 1) << "the slow request was never sent";
    std::this_thread::sleep_for(c.wait);
    s.proc->signal(c.sig);
    ASSERT_TRUE(s.proc->wait(20s).has_value()) << s.proc->stderr_text();
    // The batch thread still uses s, so it must end before s is replaced. Its reply is not
    // examined, since the stop may have cut it off.
    batch.wait();
    s = testing::start_server(MORVALIX_SERVER_BIN, dir);

    for (int i = 0; i < kFast; ++i) {
      auto runs = api("GET", "/runs?key=api/" + c.file + ".http::r" + std::to_string(i));
      ASSERT_EQ(runs.status, 200) << runs.body;
      // Exactly one run each: none lost by the stop and none stored twice after the restart.
      ASSERT_EQ(body(runs)["runs"].size(), 1u) << i << " " << runs.body;
      EXPECT_EQ(body(runs)["runs"][0]["state"], "pass");
    }
  }
}

TEST_F(ApiTool, RefusalsAndResultCodes) {
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // The file holds two requests, so #9 is past its end. A second JSON value after a valid one is
  // refused too, rather than ignored.
  for (const Case& c : std::vector<Case>{{"{}", 400, "invalid_request"},
                                         {R"({"id":""})", 400, "invalid_request"},
                                         {R"({"id":"api/requests.http#9"})", 404, "api_request_not_found"},
                                         {R"({"id":"x.txt#0"})", 404, "api_file_not_found"},
                                         {R"({"id":"api/requests.http#0","env":"staging"})", 404, "api_env_not_found"},
                                         {R"({"id":"api/requests.http#0"} {})", 400, "invalid_request"},
                                         {"null", 400, "invalid_request"}}) {
    auto r = api("POST", "/run", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(body(r)["code"], c.code) << c.body;
  }
  // A write to another machine is a result, not an HTTP error, and nothing is sent.
  put("api/remote.http", "POST http://api.example.com/a\n");
  auto remote = api("POST", "/run", R"({"id":"api/remote.http#0"})");
  ASSERT_EQ(remote.status, 200) << remote.body;
  EXPECT_EQ(body(remote)["state"], "error");
  EXPECT_EQ(body(remote)["code"], "api_write_remote");
  EXPECT_EQ(upstream.count(), 0u);

  auto missing = s.call("POST", "/v1/projects/nope/api/run", R"({"id":"a.http#0"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body(missing)["code"], "project_not_found");
}

// A generated file past the size limit is one failure of the listing; the
// good file beside it is listed and runs, and only a run naming it fails.
TEST_F(ApiTool, AFileTooLargeHidesNoOther) {
  upstream.fallback(StandinAnswer{.body = R"({"token":"t"})"});
  // 5 << 20 is 5,242,880 bytes of filler, so with the request in front the file is just over 5
  // MiB.
  put("big.http", "### big\nGET {{base}}/big\n" + std::string(5 << 20, '#'));
  auto listed = api("GET", "");
  ASSERT_EQ(listed.status, 200) << listed.body.substr(0, 300);
  const json list = body(listed);
  ASSERT_EQ(list["files"].size(), 1u);
  EXPECT_EQ(list["files"][0]["file"], "api/requests.http");
  EXPECT_EQ(list["failures"], json::parse(R"([{"file":"big.http","line":0,"code":"api_file_not_found"}])"));
  auto good = api("POST", "/run-all", R"({"file":"api/requests.http"})");
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(body(good)["results"].size(), 2u);
  auto big = api("POST", "/run-all", R"({"file":"big.http"})");
  EXPECT_EQ(big.status, 404) << big.body;
  EXPECT_EQ(body(big)["code"], "api_file_not_found");
}

TEST_F(ApiTool, Editing) {
  const std::string before = file();
  // %23 is the encoded #, which would otherwise start a URL fragment. The line and end given here
  // don't match the request's place in the file, so the edit must be refused and the file left
  // byte for byte as it was.
  auto stale = api("PUT", "/request?id=api/requests.http%231",
                   R"({"method":"GET","url":"{{base}}/v2","headers":[],"body":"","expectLines":[],"line":3,"end":14})");
  EXPECT_EQ(stale.status, 409) << stale.body;
  EXPECT_EQ(body(stale)["code"], "api_request_not_found");
  EXPECT_EQ(file(), before);
  auto read = api("GET", "/request?id=api/requests.http%231");
  ASSERT_EQ(read.status, 200) << read.body;
  // Takes line and end from the read just made, which is what lets this edit through. The unknown
  // field must be ignored, not refused.
  json fresh = {{"method", "GET"}, {"url", "{{base}}/v2"}, {"headers", json::array()}, {"body", ""},
                {"expectLines", {"status == 200"}}, {"line", body(read)["line"]}, {"end", body(read)["end"]},
                {"extra", "ignored"}};
  auto updated = api("PUT", "/request?id=api/requests.http%231", fresh.dump());
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(body(updated)["url"], "{{base}}/v2");
  EXPECT_NE(file().find("GET {{base}}/v2"), std::string::npos);

  auto curl = api("POST", "/request", R"({"curl":"curl -F a=b http://x"})");
  EXPECT_EQ(curl.status, 400);
  EXPECT_EQ(body(curl)["code"], "api_curl_invalid");
  auto empty = api("POST", "/request", "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(body(empty)["code"], "invalid_request");
  // The command names no method; -d alone makes it a POST, and the new entry's title is built from
  // method and URL.
  auto added = api("POST", "/request", R"({"curl":"curl -d a=1 http://127.0.0.1:9/x"})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(body(added)["method"], "POST");
  EXPECT_NE(file().find("### POST http://127.0.0.1:9/x"), std::string::npos);
}

}  // namespace
}  // namespace morvalix::e2e
