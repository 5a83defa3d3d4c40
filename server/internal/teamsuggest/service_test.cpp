#include "server/internal/teamsuggest/service.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "common/jsonread/parse.h"
#include "server/internal/projects/test_repo.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/threadstore/testdb.h"
#include "server/internal/teamsuggest/evidence/evidence.h"
#include "server/internal/teamsuggest/evidence/fixture_test.h"
#include "server/internal/teamsuggest/validation/answer_test.h"
#include "server/internal/teamsuggest/validation/validation.h"

namespace morvalix::teamsuggest {
namespace {

using json::Ordered;
using projects::testing::git;
using projects::testing::TempDir;
using projects::testing::write_text;
using store::testing::kCtx;
using store::testing::TestDB;
namespace answers = validation::testing;

class FakeData final : public Data {
 public:
  Result<std::vector<store::MemoryCandidate>> MemoryCandidates(const Context&, const std::string&,
                                                              const std::string& query) override {
    // Concurrent starts ask at once.
    std::lock_guard lock(mu);
    last_query = query;
    return candidates;
  }
  Result<store::ProjectTeam> ProjectTeam(const Context&, const std::string& id) override {
    auto t = team;
    t.project_id = id;
    return t;
  }
  Result<std::vector<store::Project>> Projects(const Context&) override { return projects; }
  Result<std::vector<store::ProviderQuota>> Quotas(const Context&) override { return quotas; }
  Result<std::vector<store::TeamTemplate>> TeamTemplates(const Context&) override { return templates; }

  std::vector<store::Project> projects;
  store::ProjectTeam team;
  std::vector<store::ProviderQuota> quotas;
  std::vector<store::MemoryCandidate> candidates;
  std::vector<store::TeamTemplate> templates;
  std::mutex mu;
  std::string last_query;  // guarded by mu
};

class FakeRunner final : public Runner {
 public:
  Result<void> Dispatch(const Context&, const contract::Command& command) override {
    if (down) return fail(Sentinel{"no runner connected"});
    auto text = contract::encode_command(command);
    if (!text) return fail(text.error());
    auto v = jsonread::parse(*text);
    if (!v) return fail(v.error());
    std::lock_guard lock(mu);
    sent.push_back(*v);
    return {};
  }
  std::vector<contract::Provider> Providers() const override { return providers; }

  std::vector<contract::Provider> providers;
  std::mutex mu;
  std::vector<Ordered> sent;
  bool down = false;
};

store::Worker lead_worker() {
  auto w = store::DecodeWorker(answers::worker("lead", "lead"));
  EXPECT_TRUE(w) << w.error().message();
  return w.value_or(store::Worker{});
}

contract::Provider claude_provider() {
  auto p = contract::read_provider(json::encode(answers::provider("claude")));
  EXPECT_TRUE(p) << p.error().message();
  auto out = p.value_or(contract::Provider{});
  out.binary_path = "/opt/agents/bin/claude";
  return out;
}

class TeamSuggest : public ::testing::Test {
 protected:
  void SetUp() override {
    evidence::testing::build_fixture(repo);
    db.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one')");
    store::Project p;
    p.id = "p1";
    p.name = "one";
    p.path = repo.string();
    p.kind = "folder";
    data.projects = {p};
    auto team = store::DecodeTeam(Ordered::array({answers::worker("lead", "lead")}), Ordered{{"max_runs_per_plan", 20}});
    ASSERT_TRUE(team) << team.error().message();
    data.team.team = *team;
    store::ProviderQuota q;
    q.provider = "claude";
    q.windows = {{"5h", 0.2, std::nullopt, std::nullopt}};
    q.observed_at = *now - std::chrono::hours(1);
    data.quotas = {q};
    runner.providers = {claude_provider()};
    svc.Emit = [this](const contract::Envelope& e) -> Result<void> {
      if (emit_down) return fail(Sentinel{"bus down"});
      std::lock_guard lock(events_mu);
      events.push_back(e);
      return {};
    };
  }

  std::string fingerprint() {
    auto pkg = evidence::Collect(kCtx, repo.string());
    EXPECT_TRUE(pkg) << pkg.error().message();
    return pkg ? pkg->fingerprint : "";
  }
  spec::Job start() {
    auto j = svc.Start(kCtx, "p1", {true, fingerprint()});
    EXPECT_TRUE(j) << j.error().message();
    return j.value_or(spec::Job{});
  }
  spec::Job stored(const std::string& id) {
    auto j = svc.Store.Job(kCtx, id);
    EXPECT_TRUE(j) << j.error().message();
    return j.value_or(spec::Job{});
  }
  contract::ServerTeamSuggestionResult answer(const std::string& task, const Ordered& result, std::string error = "") {
    contract::ServerTeamSuggestionResult r;
    r.tseq = 1;
    r.task_id = task;
    r.result = json::encode(result);
    r.error = std::move(error);
    r.usage = {1200, 300, 0.25};
    return r;
  }
  std::vector<std::string> event_ids() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event_id);
    return out;
  }
  std::vector<Ordered> cancels() const {
    std::vector<Ordered> out;
    for (const auto& c : runner.sent) {
      if (c["kind"] == "run.cancel") out.push_back(c);
    }
    return out;
  }

  TempDir tmp;
  std::filesystem::path repo = tmp.path() / "repo";
  TestDB db;
  std::shared_ptr<timefmt::Time> now = std::make_shared<timefmt::Time>(timefmt::now());
  FakeData data;
  FakeRunner runner;
  std::mutex events_mu;
  std::vector<contract::Envelope> events;
  bool emit_down = false;
  Service svc{store::suggestionstore::Store(*db, [t = now] { return *t; }), &data, &runner, {}, {},
              [t = now] { return *t; }};
};

TEST_F(TeamSuggest, PreviewArithmetic) {
  // 13000 bytes of input and schema read as 10500 to 71500 tokens.
  spec::Input in;
  // The evidence's "null" becomes a string of the same JSON length.
  const auto empty = spec::InputJSON(in).size() + validation::Schema().size() - 4 + 2;
  ASSERT_LT(empty, 13000u);
  in.evidence = std::string(13000 - empty, 'x');
  auto p = svc.preview({"claude", "claude-opus-4", "high"}, in, "fp");
  EXPECT_EQ(p.cost.estimated_tokens, (spec::Tokens{10500, 71500}));
  EXPECT_TRUE(p.requires_confirmation);
  EXPECT_FALSE(p.cost.estimated_usd);
  EXPECT_EQ(p.fingerprint, "fp");
}

TEST_F(TeamSuggest, EstimateNamesTheLeadsEngineAndTheEvidence) {
  auto p = svc.Estimate(kCtx, "p1");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->engine.provider, "claude");
  EXPECT_EQ(p->engine.model, "claude-opus-4");
  EXPECT_EQ(p->engine.effort, "high");  // the last effort short of "ultra"
  EXPECT_EQ(p->fingerprint, fingerprint());
  EXPECT_GT(p->cost.estimated_tokens.min, 8000);

  auto f = svc.EstimateFolder(kCtx, repo.string());
  EXPECT_FALSE(f);  // no default template: no lead to analyse with
  store::TeamTemplate t;
  t.is_default = true;
  t.team.workers = {lead_worker()};
  data.templates = {t};
  f = svc.EstimateFolder(kCtx, repo.string());
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->fingerprint, p->fingerprint);
  EXPECT_EQ(f->engine, p->engine);
}

TEST_F(TeamSuggest, ProjectMustBeAFolderProject) {
  data.projects.front().kind = "drafts";
  auto r = svc.Estimate(kCtx, "p1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(store::ErrProjectLocked));
  r = svc.Estimate(kCtx, "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(store::ErrProjectNotFound));
}

TEST_F(TeamSuggest, StartNeedsConfirmationAndTheCurrentFingerprint) {
  auto r = svc.Start(kCtx, "p1", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCostConfirmation));
  r = svc.Start(kCtx, "p1", {true, "x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrStale));
  EXPECT_TRUE(runner.sent.empty());
  EXPECT_TRUE(events.empty());

  auto job = start();
  EXPECT_EQ(job.ID.size(), 26u);
  EXPECT_EQ(job.Status, "running");
  EXPECT_EQ(job.Progress, (std::vector<std::string>{"collected", "analyzing"}));
  EXPECT_EQ(job.Engine, (spec::Engine{"claude", "claude-opus-4", "high"}));
  EXPECT_EQ(job.Cost.estimated_tokens, svc.preview(job.Engine, job.Input, job.Fingerprint).cost.estimated_tokens);
  EXPECT_EQ(event_ids(), (std::vector<std::string>{"team-suggestion:" + job.ID + ":progress:analyzing"}));
  EXPECT_EQ(events[0].type, "team.suggestion.progress");
  EXPECT_EQ(events[0].project_id, "p1");
  auto payload = jsonread::parse(events[0].payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["error"], "");
  EXPECT_EQ((*payload)["status"], "running");

  ASSERT_EQ(runner.sent.size(), 1u);
  const auto& cmd = runner.sent[0];
  EXPECT_EQ(cmd["kind"], "team.suggest");
  EXPECT_EQ(cmd["task_id"], job.ID);
  EXPECT_EQ(cmd["model"], "claude-opus-4");
  const std::string input = json::encode(cmd["input"]);
  EXPECT_EQ(input.find("/opt/agents"), std::string::npos) << "a local path reached the model";
  EXPECT_EQ(cmd["input"]["providers"][0].value("binary_path", ""), "");
  EXPECT_EQ(cmd["input"]["providers"][0]["id"], "claude");
  EXPECT_EQ(cmd["input"]["current"]["workers"][0]["id"], "lead");

  // Without confirmation the live job is answered; nothing goes out again.
  auto again = svc.Start(kCtx, "p1", {});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->ID, job.ID);
  EXPECT_EQ(runner.sent.size(), 1u);
}

TEST_F(TeamSuggest, StartFailsAJobItCannotHandOver) {
  runner.down = true;
  auto job = start();
  EXPECT_EQ(job.Status, "failed");
  EXPECT_EQ(job.Error, "runner_unavailable");
  EXPECT_EQ(stored(job.ID).Status, "failed");

  runner.down = false;
  emit_down = true;
  auto next = start();
  EXPECT_EQ(next.Status, "failed");
  EXPECT_EQ(next.Error, "suggestion_event_failed");
  EXPECT_TRUE(runner.sent.empty());
}

TEST_F(TeamSuggest, ReceiveKeepsTheSurvivingOptions) {
  auto job = start();
  ASSERT_TRUE(svc.Receive(kCtx, answer(job.ID, answers::answer())));
  auto got = stored(job.ID);
  EXPECT_EQ(got.Status, "ready") << got.Error;
  EXPECT_EQ(got.Progress, (std::vector<std::string>{"collected", "analyzing", "validating", "ready"}));
  ASSERT_TRUE(got.Result);
  EXPECT_EQ(got.Result->options.size(), 3u);
  EXPECT_EQ(got.Cost.input_tokens, 1200);
  EXPECT_EQ(got.Cost.output_tokens, 300);
  EXPECT_EQ(got.Cost.cost_usd, 0.25);
  const std::string ready = "team-suggestion:" + job.ID + ":ready:ready";
  EXPECT_EQ(event_ids(), (std::vector<std::string>{"team-suggestion:" + job.ID + ":progress:analyzing",
                                                   "team-suggestion:" + job.ID + ":progress:validating", ready}));
  EXPECT_EQ(events.back().type, "team.suggestion.ready");

  // The same answer again: announced under the same id, the job unchanged
  // but for the usage.
  auto repeat = answer(job.ID, answers::answer());
  repeat.usage = {100, std::nullopt, std::nullopt};
  ASSERT_TRUE(svc.Receive(kCtx, repeat));
  EXPECT_EQ(events.back().event_id, ready);
  auto after = stored(job.ID);
  EXPECT_EQ(after.Status, "ready");
  EXPECT_EQ(after.Result, got.Result);
  EXPECT_EQ(db.count("SELECT count(*) FROM team_suggestion_jobs"), 1);

  // An answer for no known task is dropped.
  EXPECT_TRUE(svc.Receive(kCtx, answer("unknown", answers::answer())));
}

TEST_F(TeamSuggest, ConcurrentStartsMakeOneJob) {
  const std::string fp = fingerprint();
  constexpr int kStarts = 4;
  std::vector<std::string> ids(kStarts);
  std::vector<std::thread> starts;
  for (int i = 0; i < kStarts; ++i) {
    starts.emplace_back([&, i] {
      auto j = svc.Start(kCtx, "p1", {true, fp});
      if (j) ids[i] = j->ID;
    });
  }
  for (auto& t : starts) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(ids[0].size(), 26u);
  EXPECT_EQ(db.count("SELECT count(*) FROM team_suggestion_jobs"), 1);
  ASSERT_EQ(runner.sent.size(), 1u);
  EXPECT_EQ(runner.sent[0]["kind"], "team.suggest");
}

TEST_F(TeamSuggest, ReceiveOnALockedDatabaseIsAppliedOnceWhenSentAgain) {
  auto job = start();
  // Another process holds the database's write lock until the answer has
  // given up; the runner then sends the unacknowledged frame again.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((db.dir() / "morvalix.db").string().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto first = svc.Receive(kCtx, answer(job.ID, answers::answer()));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(first);
  EXPECT_EQ(stored(job.ID).Status, "running");

  ASSERT_TRUE(svc.Receive(kCtx, answer(job.ID, answers::answer())));
  auto got = stored(job.ID);
  EXPECT_EQ(got.Status, "ready") << got.Error;
  EXPECT_EQ(got.Progress, (std::vector<std::string>{"collected", "analyzing", "validating", "ready"}));
  EXPECT_EQ(event_ids(), (std::vector<std::string>{"team-suggestion:" + job.ID + ":progress:analyzing",
                                                   "team-suggestion:" + job.ID + ":progress:validating",
                                                   "team-suggestion:" + job.ID + ":ready:ready"}));
}

TEST_F(TeamSuggest, ReceiveFailures) {
  struct Case {
    std::string name;
    std::function<contract::ServerTeamSuggestionResult(const std::string&)> answer;
    std::function<void()> before;
    std::string code;
  };
  Ordered two = answers::answer();
  two["options"].erase(2);
  const std::vector<Case> cases = {
      {"error text", [&](const std::string& id) { return answer(id, answers::answer(), "the model said no"); }, {},
       "suggestion_analysis_failed"},
      {"two options", [&](const std::string& id) { return answer(id, two); }, {}, "suggestion_schema_invalid"},
      {"not json", [&](const std::string& id) {
         auto a = answer(id, answers::answer());
         a.result = "{";
         return a;
       }, {}, "suggestion_schema_invalid"},
      {"commit before the answer", [&](const std::string& id) { return answer(id, answers::answer()); },
       [&] {
         write_text(repo / "NEW.md", "new\n");
         git(repo, {"add", "NEW.md"});
         git(repo, {"commit", "-q", "-m", "new"});
       },
       "suggestion_stale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = start();
    ASSERT_EQ(job.Status, "running");
    if (c.before) c.before();
    ASSERT_TRUE(svc.Receive(kCtx, c.answer(job.ID)));
    auto got = stored(job.ID);
    EXPECT_EQ(got.Status, "failed");
    EXPECT_EQ(got.Error, c.code);
    EXPECT_FALSE(got.Result);
    EXPECT_EQ(got.Progress.back(), "failed");
    EXPECT_EQ(got.Cost.input_tokens, 1200);
    EXPECT_EQ(events.back().type, "team.suggestion.failed");
  }
}

TEST_F(TeamSuggest, ExpiryTimesOutOldJobsAndCancelsTheirRun) {
  auto job = start();
  *now += std::chrono::seconds(350);
  svc.expire(kCtx);
  EXPECT_EQ(stored(job.ID).Status, "running");
  EXPECT_TRUE(cancels().empty());

  *now += std::chrono::seconds(11);
  svc.expire(kCtx);
  auto got = stored(job.ID);
  EXPECT_EQ(got.Status, "failed");
  EXPECT_EQ(got.Error, "suggestion_timeout");
  ASSERT_EQ(cancels().size(), 1u);
  EXPECT_EQ(cancels()[0]["run_id"], "team-suggest:" + job.ID);

  // The answer that comes late adds its usage only.
  ASSERT_TRUE(svc.Receive(kCtx, answer(job.ID, answers::answer())));
  got = stored(job.ID);
  EXPECT_EQ(got.Status, "failed");
  EXPECT_EQ(got.Error, "suggestion_timeout");
  EXPECT_EQ(got.Cost.input_tokens, 1200);
  EXPECT_FALSE(got.Result);
}

TEST_F(TeamSuggest, RunEndsWithItsContext) {
  auto [ctx, cancel] = kCtx.with_cancel();
  std::thread loop([&, ctx = ctx] { svc.Run(ctx); });
  cancel();
  loop.join();
  SUCCEED();
}

TEST_F(TeamSuggest, RecoverInterruptsRunningJobs) {
  auto job = start();
  ASSERT_TRUE(svc.Recover(kCtx));
  auto got = stored(job.ID);
  EXPECT_EQ(got.Status, "failed");
  EXPECT_EQ(got.Error, "suggestion_interrupted");
  EXPECT_EQ(events.back().event_id, "team-suggestion:" + job.ID + ":failed:failed");
}

TEST_F(TeamSuggest, StopInterruptsAndCancels) {
  auto job = start();
  auto wrong = svc.Stop(kCtx, "p2", job.ID);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(ErrStale));
  auto missing = svc.Stop(kCtx, "p1", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrStale));

  auto s = svc.Stop(kCtx, "p1", job.ID);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->dispatch);
  EXPECT_EQ(s->job.Status, "failed");
  EXPECT_EQ(s->job.Error, "suggestion_interrupted");
  ASSERT_EQ(cancels().size(), 1u);
  EXPECT_EQ(cancels()[0]["run_id"], "team-suggest:" + job.ID);

  auto twice = svc.Stop(kCtx, "p1", job.ID);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(ErrStale));

  // Without a runner the job still ends; the caller learns the cancel failed.
  auto next = start();
  runner.down = true;
  s = svc.Stop(kCtx, "p1", next.ID);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->job.Status, "failed");
  ASSERT_TRUE(s->dispatch);
  EXPECT_EQ(s->dispatch->message(), "no runner connected");
}

TEST_F(TeamSuggest, MemoriesAreTrustedRulesAndDecisionsWithoutSecrets) {
  auto candidate = [](std::string id, std::string kind, std::string text) {
    store::MemoryCandidate c;
    c.ID = std::move(id);
    c.Kind = std::move(kind);
    c.Text = std::move(text);
    c.Status = "verified";
    c.Origin = "user";
    c.CreatedAt = timefmt::now();
    c.UpdatedAt = c.CreatedAt;
    c.ReviewedAt = c.CreatedAt;
    return c;
  };
  auto conflicted = candidate("m2", "decision", "Ship on Fridays");
  conflicted.Conflicts = {"m9"};
  auto unverified = candidate("m5", "rule", "Maybe");
  unverified.Status = "active";
  unverified.Origin = "auto";
  data.candidates = {candidate("m1", "rule", "Use tabs"), conflicted, candidate("m3", "preference", "Dark mode"),
                     candidate("m4", "rule", "api_key=sk-ant-abcdefghijklmnopqrstu"), unverified};
  for (int i = 0; i < 120; ++i) data.candidates.push_back(candidate("r" + std::to_string(i), "rule", "Rule " + std::to_string(i)));

  auto m = svc.memories(kCtx, "p1", {"web", "src"});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(data.last_query, "web src rules decisions kurallar kararlar");
  ASSERT_EQ(m->size(), 100u);
  EXPECT_EQ((*m)[0], (Ordered{{"id", "m1"}, {"kind", "rule"}, {"text", "Use tabs"}, {"conflicts", Ordered::array()}}));
  EXPECT_EQ((*m)[1]["conflicts"], Ordered::array({"m9"}));
  EXPECT_EQ((*m)[2]["id"], "r0");
  EXPECT_EQ((*m)[99]["id"], "r97");
}

}  // namespace
}  // namespace morvalix::teamsuggest
