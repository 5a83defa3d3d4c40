// The team of the team suggestion tests: the plan tests' server and real
// runner with the claude stand-in, over the evidence fixture repository; a
// claude catalogue with a strong model whose efforts end in "ultra" and a
// second one, and a current quota for claude. The project's team is one a
// suggestion may keep: w1 lead, w2 developer, w3 QA (on codex, the other
// signed-in provider) and w4 analyst, each on a catalogue model and effort
// with its tools named. The stand-in answers each question holding an
// evidence packet from suggest/<n>.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/teamsuggest/evidence/fixture_test.h"
#include "server/internal/teamsuggest/validation/answer_test.h"
#include "tests/e2e/plan_team.h"

namespace morvalix::e2e {

namespace suggest_team_detail {
using nlohmann::json;
namespace fs = std::filesystem;
namespace answers = teamsuggest::validation::testing;
using testing::assistant;
using testing::eventually;
using testing::read_file;
using testing::write_file;

// The model every suggested worker runs and the analysis is made with, and
// the one the current developer runs.
inline constexpr const char* kStrongModel = "claude-opus-4";
inline constexpr const char* kOtherModel = "claude-sonnet-4";

// A worker of the fixture's answer: claude on the strong model unless
// another provider is given.
inline json answer_worker(const std::string& id, const std::string& role, const std::string& provider = "claude") {
  json w = json::parse(morvalix::json::encode(answers::worker(id, role, provider)));
  w["model"] = provider == "codex" ? "gpt-5" : kStrongModel;
  return w;
}

struct SuggestTeam : Team {
  SuggestTeam() : Team(false, standin_path()) {
    teamsuggest::evidence::testing::build_fixture(repo);
    write_file(standin + "/models",
               json::array({{{"value", "m1"}},
                            {{"value", kStrongModel}, {"supportedEffortLevels", {"low", "high", "ultra"}}},
                            {{"value", kOtherModel}, {"supportedEffortLevels", {"low", "high"}}}})
                   .dump());
    // The runner reports quotas only as the provider sends them; the
    // analysis needs one seen lately.
    seed_quota();
    start_runner();
    settled();
    change_team([](json& team) {
      json developer = answer_worker("w2", "developer");
      developer["model"] = kOtherModel;
      team["workers"] = json::array({answer_worker("w1", "lead"), developer, answer_worker("w3", "qa", "codex"),
                                     answer_worker("w4", "analyst")});
    });
  }

  // Waits until the runner has reported both providers with their catalogues
  // and codex its quota: every analysis input is the same from then on.
  void settled() {
    EXPECT_TRUE(eventually([&] {
      auto r = s.call("GET", "/v1/providers");
      return r.body.find(kStrongModel) != std::string::npos && r.body.find("gpt-5") != std::string::npos &&
             sql("SELECT count(*) FROM provider_quota WHERE provider = 'codex';") == "1";
    })) << diagnostics();
  }

  // The real runner reports claude's quota only from a run's rate-limit
  // record, and an estimate needs one before any run: no route stores it.
  void seed_quota() {
    sql("INSERT OR REPLACE INTO provider_quota(provider, payload, observed_at) VALUES ('claude', "
        "'{\"provider\":\"claude\",\"windows\":[{\"id\":\"5h\",\"used_ratio\":0.2}]}', '" +
        timefmt::utc_micro(timefmt::now()) + "');");
  }

  // Stops runner and server; `between` runs while both are down; then both
  // start again over the same data.
  void restart(const std::function<void()>& between = {}) {
    stop_runner();
    s.proc->signal(SIGTERM);
    s.proc->wait(20s);
    if (between) between();
    s = testing::start_server(MORVALIX_SERVER_BIN, dir, env);
    start_runner();
    settled();
  }

  std::string base() const { return "/v1/projects/" + project + "/team/suggestion"; }

  json estimate() {
    auto r = s.call("GET", base() + "/estimate");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body) : json::object();
  }
  // POST .../team/suggest with the body; (status, body).
  std::pair<int, json> suggest(const json& body) {
    auto r = s.call("POST", "/v1/projects/" + project + "/team/suggest", body.dump());
    return {r.status, r.body.empty() ? json() : json::parse(r.body, nullptr, false)};
  }
  // A confirmed start for the current evidence; the job answered.
  json start() {
    auto [status, job] = suggest({{"confirm_cost", true}, {"fingerprint", estimate().value("fingerprint", "")}});
    EXPECT_EQ(status, 200) << job.dump() << diagnostics();
    return job;
  }

  bool asked(int n) { return fs::exists(standin + "/suggest-runs/" + std::to_string(n) + "/input"); }
  // The text of the n-th suggestion question.
  std::string question(int n) {
    EXPECT_TRUE(eventually([&] { return asked(n); })) << diagnostics();
    return testing::message_text(read_file(standin + "/suggest-runs/" + std::to_string(n) + "/input"));
  }
  int question_pid(int n) { return std::stoi(read_file(standin + "/suggest-runs/" + std::to_string(n) + "/pid")); }
  // The n-th question answers `text` in one message, then reports its usage.
  void answer(int n, const std::string& text) {
    answer_stream(n, assistant(text) +
                         R"({"type":"result","subtype":"success","usage":{"input_tokens":1500,"output_tokens":400},)"
                         R"("total_cost_usd":0.12})" + "\n");
  }
  void answer_stream(int n, const std::string& stream) {
    write_file(standin + "/suggest/" + std::to_string(n), stream);
  }

  // The job as stored; the route that reads jobs is the review's.
  json job(const std::string& id) {
    const std::string out = sql("SELECT job FROM team_suggestion_jobs WHERE id = '" + id + "';");
    return out.empty() ? json::object() : json::parse(out);
  }
  // Waits until the job has left "running"; the job as last read.
  json ended(const std::string& id, std::chrono::milliseconds limit = 60s) {
    json j;
    EXPECT_TRUE(eventually([&] {
      j = job(id);
      return j.value("status", "running") != "running";
    }, limit)) << j.dump() << diagnostics();
    return j;
  }

  // A ready job for the current evidence, answered by the n-th question.
  json ready_job(int n) { return ready_job(n, suggested()); }
  json ready_job(int n, const json& analysis) {
    const json started = start();
    question(n);
    answer(n, fenced(analysis));
    json j = ended(started.value("job_id", ""));
    EXPECT_EQ(j.value("status", ""), "ready") << j.dump() << diagnostics();
    return j;
  }

  // The current worker id of the first worker with the role.
  std::string id_of(const std::string& role) {
    auto got = s.call("GET", "/v1/projects/" + project + "/team");
    EXPECT_EQ(got.status, 200) << got.body;
    const json team = json::parse(got.body);
    for (const auto& w : team.at("workers")) {
      if (w.value("role", "") == role) return w.value("id", "");
    }
    return "";
  }

  // The three options of the fixture's answer, each keeping the current
  // lead, developer, analyst and QA (in that member order) on the strong
  // model, QA on codex as the other signed-in provider, with the answer's
  // profile for every member.
  json suggested() {
    json a = json::parse(morvalix::json::encode(answers::answer()));
    const std::vector<std::string> ids = {id_of("lead"), id_of("developer"), id_of("qa"), id_of("analyst")};
    for (auto& option : a["options"]) {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        json& w = option["members"][i]["worker"];
        const std::string role = w.value("role", "");
        w = answer_worker(ids[i], role, role == "qa" ? "codex" : "claude");
      }
    }
    return a;
  }
};

}  // namespace suggest_team_detail

using suggest_team_detail::answer_worker;
using suggest_team_detail::kOtherModel;
using suggest_team_detail::kStrongModel;
using suggest_team_detail::SuggestTeam;

}  // namespace morvalix::e2e
