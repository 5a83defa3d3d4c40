// The repository read tools through the real programs: a team whose lead
// runs on the stand-in codex (tests/support/standin/codex) through the real
// runner, and the test speaking to "/mcp" with the token the lead's run got.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "tests/e2e/plan_team.h"
#include "tests/support/http_client.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The constructor drives a whole team up to an open exploring run on codex and keeps what that run
// was given. Its checks are EXPECTs, since ASSERT cannot be used in a constructor, and it may
// leave early; a test must therefore check that token and cwd are not empty before using them.
struct CodexLead : Team {
  // token comes from the run's environment and cwd from its thread/start message; args is kept
  // only for failure messages.
  std::string token, cwd, args;

  CodexLead() : Team(true, standin_path()) {
    // The runner finds the codex stand-in beside the claude one.
    EXPECT_TRUE(eventually([&] {
      // The provider has to be known to the server before a worker is moved to it.
      return s.call("GET", "/v1/providers").body.find("\"codex\"") != std::string::npos;
    })) << runner_log();
    change_team([](json& team) {
      team["workers"][0]["provider"] = "codex";
      team["workers"][0]["model"] = "gpt-5";
      team["workers"][0]["tools"] = {{"builtin", {"repo_read"}}, {"mcp", "all"}, {"skills", "all"}};
    });
    // The lead writes the brief in one turn (that run has no tools); the
    // exploring run's turn stays open so its token stays good.
    const std::string codex = standin + "/codex/";
    // The first turn is scripted to hand over the brief as one agent message and then complete.
    // Both scripts are written before send(), so they are in place when the first run starts.
    write_file(codex + "turn/1.json",
               json::array({{{"notify", "item/completed"},
                             {"params", {{"item", {{"type", "agentMessage"}, {"id", "b1"}, {"text", kBrief}}}}}},
                            {{"complete", "completed"}}})
                   .dump());
    write_file(codex + "turn.json", json::array({{{"wait_interrupt", true}}}).dump());
    auto sent = send("c1");
    // Without a plan there is nothing to explore; the empty token then makes the test stop at its
    // first assertion.
    if (!sent.contains("plan")) return;
    const std::string agent = sent.at("thread").at("id"), id = sent.at("plan").at("id");
    wait_status(agent, "brief_ready");
    EXPECT_EQ(s.call("POST", "/v1/plans/" + id + "/explore").status, 200);
    // Run 1 wrote the brief, so the exploring run is the second one.
    const std::string run = standin + "/codex-runs/2/";
    // The stand-in writes its files as the run goes: a read can end inside
    // the env file or the thread/start line, so the wait is for both whole.
    EXPECT_TRUE(eventually([&] {
      if (!json::parse(read_file(run + "env"), nullptr, false).is_object()) return false;
      std::istringstream in(read_file(run + "input"));
      // The input holds one JSON message per line. A line that is only half written parses to a
      // discarded value, is passed over, and is read again at the next poll.
      for (std::string line; std::getline(in, line);) {
        json m = json::parse(line, nullptr, false);
        if (m.is_object() && m.value("method", "") == "thread/start") {
          // The poll has a side effect: the working directory is picked up here, from the message
          // it is waiting for.
          cwd = m.at("params").value("cwd", "");
          return true;
        }
      }
      return false;
    }, 30s)) << diagnostics();
    // Checked again because the wait may have timed out; the token then stays empty instead of an
    // exception leaving the constructor.
    const json env = json::parse(read_file(run + "env"), nullptr, false);
    if (env.is_object() && env.value("MORVALIX_MCP_TOKEN", json()).is_string()) token = env["MORVALIX_MCP_TOKEN"];
    args = read_file(run + "args");
  }

  // Null params are left out of the request. HTTP 200 is expected even when the call is refused,
  // since JSON-RPC reports errors in the body.
  json rpc(const std::string& method, const json& params = nullptr) const {
    json req = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
    if (!params.is_null()) req["params"] = params;
    auto r = testing::request(s.addr, "POST", "/mcp",
                              {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, req.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Returns the whole answer, so the caller can tell a tool's own failure from a protocol error.
  json call(const std::string& tool, const std::string& path) const {
    return rpc("tools/call", {{"name", tool}, {"arguments", {{"path", path}}}});
  }
};

// Throws when the answer carries no result, which ends the test as failed.
std::string text_of(const json& answer) { return answer.at("result").at("content").at(0).at("text"); }
// True only for a tool that was reached and reported failure. A JSON-RPC "error" has no "result"
// and gives false, so the two kinds of refusal cannot be mixed up.
bool error_result(const json& answer) { return answer.contains("result") && answer["result"].value("isError", false); }

TEST(RepoTools, CodexLeadReadsItsWorkingDirectory) {
  CodexLead t;
  ASSERT_FALSE(t.token.empty()) << t.args << "\n" << t.diagnostics();
  ASSERT_FALSE(t.cwd.empty());
  const fs::path cwd = t.cwd;

  std::vector<std::string> names;
  const json listed = t.rpc("tools/list");
  for (const auto& d : listed.at("result").at("tools")) names.push_back(d.at("name"));
  EXPECT_NE(std::find(names.begin(), names.end(), "repo_read"), names.end()) << json(names).dump();
  EXPECT_NE(std::find(names.begin(), names.end(), "repo_list"), names.end()) << json(names).dump();

  fs::create_directories(cwd / "many");
  fs::create_directories(cwd / "empty");
  fs::create_directories(cwd / "dir");
  // 600 entries go past the 500 that a listing may hold.
  for (int i = 0; i < 600; ++i) write_file((cwd / "many" / ("f" + std::to_string(i))).string(), "");
  write_file((cwd / "big").string(), std::string(100 * 1024, 'b'));
  // "big" is well over the read limit of 65536 bytes and "exact" is right on it, to catch a limit
  // that is off by one.
  write_file((cwd / "exact").string(), std::string(65536, 'e'));
  write_file((cwd / "dir" / "in.txt").string(), "inside\n");
  // A real, readable file just outside the working directory, so the link "up" is refused for
  // where it leads and not because its target is missing.
  write_file((cwd.parent_path() / "outside.txt").string(), "secret\n");
  // "dirlink" and "rel" stay inside the working directory; "abs" and "up" leave it.
  fs::create_symlink("dir", cwd / "dirlink");
  fs::create_symlink("dir/in.txt", cwd / "rel");
  fs::create_symlink("/etc/hostname", cwd / "abs");
  fs::create_symlink("../outside.txt", cwd / "up");
  ASSERT_EQ(::mkfifo((cwd / "pipe").c_str(), 0600), 0);

  // A long file is cut without an error and without any mark added to the text.
  EXPECT_EQ(text_of(t.call("repo_read", "big")), std::string(65536, 'b'));
  EXPECT_EQ(text_of(t.call("repo_read", "exact")), std::string(65536, 'e'));
  EXPECT_EQ(text_of(t.call("repo_read", "rel")), "inside\n");
  // ".." is fine as long as the path stays inside: "dir/.." is the working directory itself.
  EXPECT_EQ(text_of(t.call("repo_read", "dir/../README.md")), "# tool\n");
  EXPECT_EQ(json::parse(text_of(t.call("repo_list", "many"))).size(), 500u);
  EXPECT_EQ(text_of(t.call("repo_list", "empty")), "[]");
  const json top = json::parse(text_of(t.call("repo_list", ".")));
  // A real directory is listed with a slash at the end, a link to one by its bare name.
  EXPECT_NE(std::find(top.begin(), top.end(), "dirlink"), top.end()) << top.dump();
  EXPECT_NE(std::find(top.begin(), top.end(), "dir/"), top.end()) << top.dump();

  // These paths look harmless as text, and only following the link shows that they lead out. So
  // the failure comes from the tool, as an error result.
  for (const char* path : {"abs", "up"}) {
    const json r = t.call("repo_read", path);
    EXPECT_TRUE(error_result(r)) << path << " " << r.dump();
  }
  // Nobody writes to the pipe, so a blocking open would hang here; the tool has to fail quickly
  // instead.
  const auto start = Clock::now();
  const json fifo = t.call("repo_read", "pipe");
  EXPECT_TRUE(error_result(fifo)) << fifo.dump();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // Here the text of the path is enough to refuse it, with a protocol error. "a/../../x" goes down
  // one level and up two, so it ends outside, unlike "dir/../README.md" above.
  for (const char* path : {"", "/etc/passwd", "../x", "a/../../x"}) {
    const json r = t.call("repo_read", path);
    EXPECT_EQ(r.value("error", json()), json::parse(R"({"code":-32602,"message":"invalid arguments"})"))
        << path << " " << r.dump();
  }
}

// A Claude lead whose worker lists "repo_read", and a chat on Claude: the
// tokens of their runs see neither tool, and a call is refused as invalid
// before anything is opened.
TEST(RepoTools, OnlyCodexRoleRunsHaveThem) {
  Team t;
  t.change_team([](json& team) {
    // The tool is listed for the worker on purpose: its absence below must come from the provider,
    // not from the team's settings.
    team["workers"][0]["tools"] = {{"builtin", {"repo_read"}}, {"mcp", "all"}, {"skills", "all"}};
  });
  t.answer_brief();
  auto sent = t.send("c1");
  ASSERT_TRUE(sent.contains("plan")) << sent.dump();
  t.wait_status(sent.at("thread").at("id"), "brief_ready");
  ASSERT_EQ(t.s.call("POST", "/v1/plans/" + sent.at("plan").at("id").get<std::string>() + "/explore").status, 200);
  const int lead = t.lead_run(1);
  ASSERT_GT(lead, 0) << t.diagnostics();

  t.chat("c2");
  // Looks for the first run number after the lead's that has not started, which the chat's run
  // will get. This has to happen before the run is posted, or the loop would step over it.
  int chat = lead + 1;
  while (t.role_started(chat)) ++chat;
  json body = {{"client_request_id", "r-c2"}, {"thread_id", "c2"}, {"provider", "claude"}, {"text", "hello"}};
  auto started = t.s.call("POST", "/v1/runs", body.dump());
  ASSERT_EQ(started.status, 202) << started.body;
  ASSERT_TRUE(eventually([&] { return t.role_started(chat); })) << t.runner_log();

  for (const auto& [what, n] : {std::pair<std::string, int>{"claude lead", lead}, {"claude chat", chat}}) {
    // Each run has its own token, so what the server shows for it depends on that run alone.
    const std::string token = read_file(t.standin + "/role-runs/" + std::to_string(n) + "/mcp_token");
    ASSERT_FALSE(token.empty()) << what;
    auto rpc = [&](const json& req) {
      auto r = testing::request(t.s.addr, "POST", "/mcp",
                                {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
                                req.dump());
      EXPECT_EQ(r.status, 200) << what << ": " << r.body;
      return json::parse(r.body, nullptr, false);
    };
    const json listed = rpc({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
    ASSERT_TRUE(listed.contains("result")) << what << ": " << listed.dump();
    for (const auto& d : listed.at("result").at("tools")) {
      EXPECT_NE(d.at("name"), "repo_read") << what;
      EXPECT_NE(d.at("name"), "repo_list") << what;
    }
    // Being left out of the list is not enough: a client that knows the name and calls the tool
    // anyway must be refused too.
    for (const char* tool : {"repo_read", "repo_list"}) {
      const json r = rpc({{"jsonrpc", "2.0"},
                          {"id", 2},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", {{"path", "."}}}}}});
      EXPECT_EQ(r.value("error", json()).value("code", 0), -32602) << what << " " << tool << ": " << r.dump();
    }
  }
  // The chat's run is still waiting for its answer; this lets it finish before the team is taken
  // down.
  t.answer_role(chat, "Done.");
}

}  // namespace
}  // namespace morvalix::e2e
