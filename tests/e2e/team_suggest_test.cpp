// Team suggestions through the real server and runner: the cost preview, the
// confirmed start that puts one question to the claude stand-in, the answer
// validated into a ready job with its events and usage, and every way a job
// ends otherwise (a bad answer, a commit meanwhile, a failing agent, no
// runner, a stop, a restart).
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "tests/e2e/suggest_team.h"
#include "tests/e2e/helpers.h"
#include "tests/support/paths.h"

namespace morvalix::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kInstructionsStart = "Perform a detailed project-specific team analysis";
constexpr std::size_t kInstructionsBytes = 1624;
constexpr std::string_view kPacket = "\n\nEvidence packet:\n";

std::string schema_file() {
  return testing::read_file(std::string(MORVALIX_SOURCE_DIR) + "/common/contract/team_suggestion_v1.schema.json");
}

TEST(TeamSuggestE2E, EstimateStartAnswerAndReady) {
  SuggestTeam t;
  Stream events(t.s);

  const json preview = t.estimate();
  EXPECT_EQ(preview["engine"], (json{{"provider", "claude"}, {"model", kStrongModel}, {"effort", "high"}}));
  EXPECT_EQ(preview["requires_confirmation"], true);
  const std::string fp = preview.value("fingerprint", "");
  ASSERT_FALSE(fp.empty());

  auto [status, body] = t.suggest(json::object());
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body.value("code", ""), "suggestion_cost_confirmation_required") << body.dump();
  std::tie(status, body) = t.suggest({{"confirm_cost", true}, {"fingerprint", "x"}});
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body.value("code", ""), "suggestion_stale") << body.dump();

  // Two confirmed starts at once make one job and one question.
  std::pair<int, json> first, second;
  std::thread other([&] { second = t.suggest({{"confirm_cost", true}, {"fingerprint", fp}}); });
  first = t.suggest({{"confirm_cost", true}, {"fingerprint", fp}});
  other.join();
  ASSERT_EQ(first.first, 200) << first.second.dump() << t.diagnostics();
  ASSERT_EQ(second.first, 200) << second.second.dump();
  const json job = first.second;
  const std::string id = job.value("job_id", "");
  EXPECT_EQ(second.second.value("job_id", ""), id);
  EXPECT_EQ(job["status"], "running");
  EXPECT_EQ(job["progress"], json::array({"collected", "analyzing"}));
  EXPECT_EQ(job["engine"], preview["engine"]);
  EXPECT_EQ(job["cost"]["estimated_tokens"], preview["cost"]["estimated_tokens"]);
  EXPECT_EQ(t.sql("SELECT count(*) FROM team_suggestion_jobs;"), "1") << "two jobs for one fingerprint";

  // The question: the instructions, the schema, the packet, nothing local.
  const std::string prompt = t.question(1);
  EXPECT_TRUE(prompt.starts_with(kInstructionsStart)) << prompt.substr(0, 200);
  const auto packet = prompt.find(kPacket);
  ASSERT_NE(packet, std::string::npos);
  ASSERT_GE(packet, kInstructionsBytes);
  const std::string schema = prompt.substr(kInstructionsBytes, packet - kInstructionsBytes);
  EXPECT_EQ(schema, schema_file());
  const std::string input = prompt.substr(packet + kPacket.size());
  const json packet_json = json::parse(input);
  EXPECT_EQ(nlohmann::ordered_json::parse(input).dump(), input) << "the packet is not compact JSON";
  EXPECT_EQ(packet_json["current"]["workers"][0]["id"], "w1");
  EXPECT_EQ(prompt.find(MORVALIX_STANDIN_PATH), std::string::npos) << "a binary path reached the model";
  EXPECT_EQ(packet_json["providers"][0].value("binary_path", ""), "");

  // The preview's arithmetic, on the bytes the model was sent.
  const auto n = static_cast<std::int64_t>(input.size() + schema.size());
  EXPECT_EQ(preview["cost"]["estimated_tokens"],
            (json{{"min", (n + 2005) / 6 + 8000}, {"max", (n + 2001) / 2 + 64000}}));

  t.answer(1, fenced(t.suggested()));
  const std::string seen = events.until("team.suggestion.ready");
  const auto progress = seen.find("team-suggestion:" + id + ":progress:analyzing");
  ASSERT_NE(progress, std::string::npos) << seen;
  EXPECT_NE(seen.find("team.suggestion.progress"), std::string::npos);
  EXPECT_LT(progress, seen.find("team.suggestion.ready"));
  const json ready = t.ended(id);
  EXPECT_EQ(ready["status"], "ready") << ready.dump();
  EXPECT_EQ(ready["progress"], json::array({"collected", "analyzing", "validating", "ready"}));
  EXPECT_EQ(ready["result"]["options"].size(), 3u);

  // A start without confirmation answers the ready job, with the usage the
  // agent reported.
  std::tie(status, body) = t.suggest(json::object());
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["job_id"], id);
  EXPECT_EQ(body["status"], "ready");
  EXPECT_EQ(body["cost"]["input_tokens"], 1500);
  EXPECT_EQ(body["cost"]["output_tokens"], 400);
  EXPECT_EQ(body["cost"]["cost_usd"], 0.12);
  EXPECT_FALSE(t.asked(2)) << "a second question went out";

  // The folder preview of the same repository, as for a folder not yet a
  // project: the default template's team, the same evidence.
  auto folder = t.s.call("GET", "/v1/team/suggestion/estimate?path=" + t.repo);
  ASSERT_EQ(folder.status, 200) << folder.body;
  const json f = json::parse(folder.body);
  EXPECT_EQ(f["fingerprint"], fp);
  EXPECT_EQ(f["engine"], preview["engine"]);
  EXPECT_EQ(t.s.call("GET", "/v1/team/suggestion/estimate").status, 400);
  // Only a folder named in full.
  const std::string file = (fs::path(t.repo).parent_path() / "plain-file").string();
  testing::write_file(file, "x\n");
  for (const std::string& path : {std::string("relative/x"), file}) {
    auto refused = t.s.call("GET", "/v1/team/suggestion/estimate?path=" + path);
    EXPECT_EQ(refused.status, 400) << path;
    EXPECT_EQ(refused.body, "{\"code\":\"invalid_request\"}\n") << path;
  }
}

TEST(TeamSuggestE2E, JobsThatFail) {
  SuggestTeam t;
  int asked = 0;
  struct Case {
    std::string name;
    std::function<void(int n)> act;
    std::string code;
  };
  json two = t.suggested();
  two["options"].erase(2);
  const std::vector<Case> cases = {
      {"two options", [&](int n) { t.answer(n, fenced(two)); }, "suggestion_schema_invalid"},
      {"a commit before the answer",
       [&](int n) {
         testing::write_file(t.repo + "/NEW.md", "new\n");
         git(t.repo, "add NEW.md");
         git(t.repo, "commit -q -m new");
         t.answer(n, fenced(t.suggested()));
       },
       "suggestion_stale"},
      {"the agent fails",
       [&](int n) {
         t.answer_stream(n, R"({"type":"result","subtype":"error_during_execution","is_error":true})"
                            "\n");
       },
       "suggestion_analysis_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json job = t.start();
    ASSERT_EQ(job.value("status", ""), "running") << job.dump();
    t.question(++asked);
    c.act(asked);
    const json got = t.ended(job.value("job_id", ""));
    EXPECT_EQ(got["status"], "failed");
    EXPECT_EQ(got.value("error", ""), c.code) << got.dump();
    EXPECT_EQ(got["progress"].back(), "failed");
  }

  // A stop ends the job and the agent's process.
  const json job = t.start();
  const std::string id = job.value("job_id", "");
  t.question(++asked);
  const int pid = t.question_pid(asked);
  auto stopped = t.s.call("POST", t.base() + "/" + id + "/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  const json s = json::parse(stopped.body);
  EXPECT_EQ(s["status"], "failed");
  EXPECT_EQ(s["error"], "suggestion_interrupted");
  EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0; })) << "the stand-in still runs\n" << t.diagnostics();
  stopped = t.s.call("POST", t.base() + "/" + id + "/stop");
  EXPECT_EQ(stopped.status, 409) << stopped.body;

  // A stop while the runner is away still ends the job; the answer says the
  // cancel could not go out, and which job ended.
  const std::string away = t.start().value("job_id", "");
  t.question(++asked);
  t.stop_runner();
  ASSERT_TRUE(testing::eventually([&] {
    return json::parse(t.s.call("GET", "/v1/health").body, nullptr, false)["runner"].is_null();
  })) << "the server still sees the runner";
  stopped = t.s.call("POST", t.base() + "/" + away + "/stop");
  ASSERT_EQ(stopped.status, 503) << stopped.body;
  const json unsent = json::parse(stopped.body);
  EXPECT_EQ(unsent["code"], "runner_unavailable");
  EXPECT_EQ(unsent["job"]["job_id"], away);
  EXPECT_EQ(unsent["job"]["status"], "failed");
  EXPECT_EQ(unsent["job"]["error"], "suggestion_interrupted");
  EXPECT_EQ(t.job(away).value("status", ""), "failed");

  // Without a runner there is no signed-in provider to analyse with, and no
  // job is made. (A runner that stays away past its grace period fails its
  // jobs through the lost-runner recovery, which the unit tests cover.)
  const std::string jobs = t.sql("SELECT count(*) FROM team_suggestion_jobs;");
  auto [status, body] = t.suggest({{"confirm_cost", true}, {"fingerprint", "x"}});
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body.value("code", ""), "suggestion_model_unavailable") << body.dump();
  EXPECT_EQ(t.sql("SELECT count(*) FROM team_suggestion_jobs;"), jobs);
}

TEST(TeamSuggestE2E, NoJobStartsWhileAnUpdateIsRequired) {
  SuggestTeam t;
  const std::string fp = t.estimate().value("fingerprint", "");
  ASSERT_EQ(t.s.call("PUT", "/v1/update/state", R"({"required":true})").status, 200);
  auto [status, body] = t.suggest({{"confirm_cost", true}, {"fingerprint", fp}});
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body, (json{{"code", "update_required"}}));
  EXPECT_EQ(t.sql("SELECT count(*) FROM team_suggestion_jobs;"), "0");
  // The gate opens again: the same start goes through.
  ASSERT_EQ(t.s.call("PUT", "/v1/update/state", R"({"required":false})").status, 200);
  EXPECT_EQ(t.start().value("status", ""), "running");
  t.question(1);
  EXPECT_FALSE(t.asked(2)) << "the refused start reached the runner";
}

TEST(TeamSuggestE2E, ARestartFailsTheJobLeftRunning) {
  SuggestTeam t;
  const std::string p = t.project;
  t.restart([&] {
    // A job of an earlier server process that never ended: no route leaves
    // one behind, since a lost runner fails its jobs.
    const std::string now = timefmt::utc_micro(timefmt::now());
    const json job = {{"job_id", "J1"}, {"project_id", p}, {"status", "running"},
                      {"progress", {"collected", "analyzing"}}, {"fingerprint", "f"},
                      {"engine", {{"provider", "claude"}, {"model", kStrongModel}, {"effort", "high"}}},
                      {"cost", {{"estimated_tokens", {{"min", 1}, {"max", 2}}}}}, {"result", nullptr},
                      {"created_at", now}, {"updated_at", now}, {"applied_at", nullptr}};
    t.sql("INSERT INTO team_suggestion_jobs(id, project_id, fingerprint, status, job, input, created_at, updated_at) "
          "VALUES ('J1', '" + p + "', 'f', 'running', '" + job.dump() + "', '{}', '" + now + "', '" + now + "');");
  });
  // start_server has had its first request answered.
  const json got = t.job("J1");
  EXPECT_EQ(got.value("status", ""), "failed") << got.dump();
  EXPECT_EQ(got.value("error", ""), "suggestion_interrupted");
}

}  // namespace
}  // namespace morvalix::e2e
