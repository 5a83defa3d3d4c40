#include "server/internal/memory/suggest/suggester.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <thread>

#include "server/internal/memory/suggest/internal.h"
#include "server/internal/store/db/sqlite/pool.h"

namespace morvalix::memory::suggest {
namespace {

using namespace std::chrono_literals;
using relay::delivery::ManualClock;

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

store::RunText turn(std::string id, std::string user, std::string assistant, int minute = 1) {
  return {std::move(id), "t1", std::move(user), std::move(assistant),
          timefmt::Time{} + std::chrono::hours(24 * 365 * 56) + std::chrono::minutes(minute)};
}

class FakeStore final : public SuggestStore {
 public:
  Result<std::int64_t> ApplyMemorySuggestion(const Context&, store::MemorySuggestion s) override {
    std::lock_guard lock(mu);
    if (fail_applies > 0) {
      --fail_applies;
      return fail("database is locked");
    }
    if (refuse_applies > 0 && !s.ops.empty()) {
      --refuse_applies;
      // What a trigger's RAISE(ABORT) gives.
      return fail(store::db::sqlite::SQLiteError(SQLITE_CONSTRAINT_TRIGGER, "memory insert refused"));
    }
    applied.push_back(s);
    return static_cast<std::int64_t>(s.ops.size());
  }
  Result<store::MemorySettings> MemorySettings(const Context&) override {
    std::lock_guard lock(mu);
    ++settings_calls;
    return settings;
  }
  Result<store::SuggestSource> SuggestSource(const Context&, const std::string& thread) override {
    std::lock_guard lock(mu);
    if (thread != "t1") return fail("thread not found");
    return source;
  }
  Result<std::vector<contract::MemoryRecord>> SuggestionMemories(const Context&, const std::string&,
                                                                 const std::string&) override {
    std::lock_guard lock(mu);
    return existing;
  }
  Result<std::vector<contract::MemoryKeyRecord>> MemoryKeyRecords(const Context&, const std::string&) override {
    std::lock_guard lock(mu);
    return key_records;
  }
  Result<std::vector<contract::MemoryKeyRecord>> MemoryBackfillRecords(const Context&, const std::string&) override {
    std::lock_guard lock(mu);
    return backfill_records;
  }
  Result<std::vector<store::ProviderQuota>> Quotas(const Context&) override {
    std::lock_guard lock(mu);
    return quotas;
  }
  Result<contract::MemorySuggest> MemoryRunEngine(const Context&, const std::string&) override {
    contract::MemorySuggest s;
    s.provider = "claude";
    s.model = "claude-opus-run";
    return s;
  }

  std::mutex mu;
  int fail_applies = 0;
  int refuse_applies = 0;
  int settings_calls = 0;
  store::MemorySettings settings{true, 12000, "", ""};
  store::SuggestSource source;
  std::vector<contract::MemoryRecord> existing;
  std::vector<contract::MemoryKeyRecord> key_records;
  std::vector<contract::MemoryKeyRecord> backfill_records;
  std::vector<store::ProviderQuota> quotas;
  std::vector<store::MemorySuggestion> applied;
};

class FakeRunner final : public Runner {
 public:
  Result<void> Dispatch(const Context&, const contract::MemorySuggest& c) override {
    std::lock_guard lock(mu);
    if (!connected) return fail("no runner connected");
    sent.push_back(c);
    return {};
  }
  std::vector<contract::Provider> Providers() override {
    contract::Provider p;
    p.id = "claude";
    p.models = R"([{"id":"claude-haiku-4"},{"id":"claude-opus-run"}])";
    return {p};
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
  contract::MemorySuggest at(std::size_t i) {
    std::lock_guard lock(mu);
    return sent.at(i);
  }
  std::mutex mu;
  bool connected = true;
  std::vector<contract::MemorySuggest> sent;
};

class SuggesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store.source.project_id = "p1";
    store.source.project_name = "one";
    store.source.kind = "user";
    store.source.provider = "claude";
    store.source.model = "m1";
    store.source.runs = {turn("r1", "remember this: we deploy with `make ship`", "Noted.")};
    s.SetWarn([this](const std::string& run, const std::string& code) {
      std::lock_guard lock(warn_mu);
      warned.push_back(run + ":" + code);
    });
  }
  contract::ServerMemorySuggestions answer(const std::string& task, std::vector<contract::ServerMemoryItem> items = {},
                                           const std::string& error = "") {
    contract::ServerMemorySuggestions f;
    f.kind = "memory.suggestions";
    f.task_id = task;
    f.items = std::move(items);
    f.error = error;
    return f;
  }
  static contract::ServerMemoryItem fact(const std::string& text, const std::string& quote,
                                         const std::string& from = "user") {
    contract::ServerMemoryItem i;
    i.kind = "fact";
    i.text = text;
    i.scope = "project";
    i.op = "add";
    i.from = from;
    i.quote = quote;
    return i;
  }

  FakeStore store;
  FakeRunner runner;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::atomic<int> ids{0};
  Suggester s{Options{&store, &runner, [this] { return "task" + std::to_string(++ids); }, clock}};
  std::mutex warn_mu;
  std::vector<std::string> warned;
};

TEST_F(SuggesterTest, SuggestFramesTheThreadAndStoresTheAnswerAsProposals) {
  store.existing = {{"e1", contract::MemoryKind::rule, "Use tabs", "verified", {}}};
  store.key_records = {{"k1", "The port is 8080", 3}};
  auto id = s.Suggest(Context::Background(), "t1");
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(runner.count(), 1u);
  const auto cmd = runner.at(0);
  EXPECT_EQ(cmd.task_id, *id);
  EXPECT_EQ(cmd.provider, "claude");
  EXPECT_EQ(cmd.model.value_or(""), "claude-haiku-4");  // the cheapest model
  EXPECT_EQ(cmd.fallback_model, "claude-opus-run");     // the run's own engine
  EXPECT_EQ(cmd.transcript, "User: remember this: we deploy with `make ship`\n\nAssistant: Noted.");
  EXPECT_EQ(cmd.existing.size(), 1u);
  EXPECT_EQ(cmd.key_records.size(), 1u);
  EXPECT_EQ(s.GetTask(*id), (Task{"pending", 0, 0, ""}));

  auto f = answer(*id, {fact("We deploy with make ship", "we deploy with make ship")});
  f.key_items = {{"k1", {"port", "8080", "api", "listen", "server"}, "port"}, {"zz", {}, "x"}, {"k1", {}, "again"}};
  ASSERT_TRUE(s.ApplySuggestions(f));
  EXPECT_EQ(s.GetTask(*id), (Task{"done", 1, 0, ""}));
  ASSERT_EQ(store.applied.size(), 1u);
  const auto& applied = store.applied[0];
  EXPECT_EQ(applied.run_ids, std::vector<std::string>{"r1"});
  EXPECT_EQ(applied.thread_id, "t1");
  ASSERT_EQ(applied.ops.size(), 1u);
  const auto& m = applied.ops[0].Record;
  EXPECT_EQ(m.Status, "proposed");
  EXPECT_EQ(m.Origin, "suggest");
  EXPECT_EQ(m.StatedBy.value_or(""), "user");
  EXPECT_EQ(m.Scope, "project");
  EXPECT_EQ(m.ProjectID.value_or(""), "p1");
  EXPECT_EQ(m.SourceRunID.value_or(""), "r1");
  EXPECT_EQ(applied.ops[0].Op, "");  // proposals are always new records
  ASSERT_EQ(applied.keys.size(), 1u);
  EXPECT_EQ(applied.keys[0].id, "k1");
  EXPECT_EQ(applied.keys[0].revision, 3);
  EXPECT_EQ(applied.keys[0].subject, "port");

  // Finished tasks are kept 60 s.
  clock->Advance(59s);
  EXPECT_TRUE(s.GetTask(*id));
  clock->Advance(1s);
  EXPECT_FALSE(s.GetTask(*id));
}

TEST_F(SuggesterTest, NothingToCaptureNoRunnerAndUnknownThreads) {
  store.source.runs.clear();
  auto empty = s.Suggest(Context::Background(), "t1");
  ASSERT_TRUE(empty);
  EXPECT_EQ(s.GetTask(*empty), (Task{"done", 0, 0, ""}));
  EXPECT_EQ(runner.count(), 0u);

  store.source.runs = {turn("r1", "a new turn", "")};
  runner.connected = false;
  auto none = s.Suggest(Context::Background(), "t1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrRunnerUnavailable));
  EXPECT_EQ(none.error().message(), "runner unavailable: no runner connected");
  EXPECT_FALSE(s.GetTask("task2"));

  auto unknown = s.Suggest(Context::Background(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().is(ErrRunnerUnavailable));
}

// A run's row closes with its end before its texts are saved: both captures
// first wait through settle, so the turn the settling saves is in the task;
// a settle that gives up leaves the capture to what is saved.
TEST_F(SuggesterTest, CapturesReadTheThreadOnceItsEndedRunsAreSaved) {
  store.source.runs.clear();
  std::vector<std::string> settled;
  s.SetSettle([&](const Context& ctx, const std::string& thread) -> Result<void> {
    EXPECT_TRUE(ctx.deadline().has_value()) << "the wait is bounded";
    std::lock_guard lock(store.mu);
    settled.push_back(thread);
    store.source.runs = {turn("r1", "we deploy with make ship", "Noted.")};
    return {};
  });
  auto id = s.Suggest(Context::Background(), "t1");
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(runner.count(), 1u);
  EXPECT_EQ(runner.at(0).transcript, "User: we deploy with make ship\n\nAssistant: Noted.");
  ASSERT_TRUE(s.ApplySuggestions(answer(*id)));

  {
    std::lock_guard lock(store.mu);
    store.source.runs.clear();
  }
  s.AfterRun("t1");
  ASSERT_TRUE(eventually([&] { return runner.count() == 2; })) << "the automatic capture waits too";
  {
    std::lock_guard lock(store.mu);
    EXPECT_EQ(settled, (std::vector<std::string>{"t1", "t1"}));
  }

  s.SetSettle([](const Context&, const std::string&) -> Result<void> { return fail(ErrDeadlineExceeded); });
  {
    std::lock_guard lock(store.mu);
    store.source.runs = {turn("r2", "a saved turn", "")};
  }
  auto gave_up = s.Suggest(Context::Background(), "t1");
  ASSERT_TRUE(gave_up) << gave_up.error().message();
  ASSERT_EQ(runner.count(), 3u);
  EXPECT_EQ(runner.at(2).transcript, "User: a saved turn");
}

TEST_F(SuggesterTest, ErrorAnswersAreRetriedThenFailTheTask) {
  auto id = s.Suggest(Context::Background(), "t1");
  ASSERT_TRUE(id);
  ASSERT_TRUE(s.ApplySuggestions(answer(*id, {}, "model_invalid")));
  EXPECT_EQ(runner.count(), 1u);
  clock->Advance(999ms);
  EXPECT_EQ(runner.count(), 1u);
  clock->Advance(1ms);
  ASSERT_TRUE(eventually([&] { return runner.count() == 2; }));
  auto first = runner.at(1);
  EXPECT_EQ(first.task_id, *id + "-retry-1");
  EXPECT_EQ(first.model.value_or(""), "claude-opus-run");  // model_invalid: the run's own engine

  // An answer that still carries the id before the retry is ignored.
  ASSERT_TRUE(s.ApplySuggestions(answer(*id, {fact("x y z", "x y z")})));
  EXPECT_EQ(s.GetTask(*id)->state, "pending");
  EXPECT_TRUE(store.applied.empty());

  ASSERT_TRUE(s.ApplySuggestions(answer(*id + "-retry-1", {}, "provider_error")));
  clock->Advance(2s);
  ASSERT_TRUE(eventually([&] { return runner.count() == 3; }));
  EXPECT_EQ(runner.at(2).task_id, *id + "-retry-2");
  ASSERT_TRUE(s.ApplySuggestions(answer(*id + "-retry-2", {}, "provider_error")));
  EXPECT_EQ(s.GetTask(*id), (Task{"failed", 0, 0, "provider_error"}));
  std::lock_guard lock(warn_mu);
  EXPECT_EQ(warned, std::vector<std::string>{"r1:memory_suggestion_failed"});
}

TEST_F(SuggesterTest, AStoreFailureKeepsTheTaskForTheResentFrame) {
  auto id = s.Suggest(Context::Background(), "t1");
  ASSERT_TRUE(id);
  store.fail_applies = 1;
  const auto f = answer(*id, {fact("We deploy with make ship", "we deploy with make ship")});
  auto r = s.ApplySuggestions(f);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrStoreUnavailable));
  EXPECT_EQ(s.GetTask(*id)->state, "pending");
  ASSERT_TRUE(s.ApplySuggestions(f));
  EXPECT_EQ(s.GetTask(*id), (Task{"done", 1, 0, ""}));
  ASSERT_TRUE(s.ApplySuggestions(f));  // a duplicate after the end changes nothing
  EXPECT_EQ(store.applied.size(), 1u);
}

TEST_F(SuggesterTest, AnAnswerTheStoreRefusesFailsTheTaskAndMarksItsRunsProcessed) {
  auto id = s.Suggest(Context::Background(), "t1");
  ASSERT_TRUE(id);
  store.refuse_applies = 1;
  const auto f = answer(*id, {fact("We deploy with make ship", "we deploy with make ship")});
  // Taken, so the relay acknowledges the frame; a re-sent copy changes nothing.
  ASSERT_TRUE(s.ApplySuggestions(f));
  EXPECT_EQ(s.GetTask(*id), (Task{"failed", 0, 0, "store_unavailable"}));
  ASSERT_TRUE(s.ApplySuggestions(f));
  ASSERT_EQ(store.applied.size(), 1u);
  EXPECT_TRUE(store.applied[0].ops.empty());
  EXPECT_EQ(store.applied[0].run_ids, std::vector<std::string>{"r1"});
  EXPECT_EQ(store.applied[0].thread_id, "t1");
  std::lock_guard lock(warn_mu);
  EXPECT_EQ(warned, std::vector<std::string>{"r1:memory_suggestion_failed"});
}

TEST_F(SuggesterTest, ABackfillTaskAsksKeysOfTheProjectsKeylessRecords) {
  for (int i = 0; i < 60; ++i) store.backfill_records.push_back({"k" + std::to_string(i), "text " + std::to_string(i), 1});
  contract::MemorySuggest cmd;
  cmd.provider = "claude";
  cmd.model = "claude-haiku-4";
  cmd.fallback_provider = "claude";
  cmd.fallback_model = "claude-opus-run";
  // A provider the runner does not report: nothing is sent.
  auto other = cmd;
  other.provider = "codex";
  ASSERT_TRUE(s.BackfillKeys(Context::Background(), "p1", other));
  EXPECT_EQ(runner.count(), 0u);

  ASSERT_TRUE(s.BackfillKeys(Context::Background(), "p1", cmd));
  ASSERT_EQ(runner.count(), 1u);
  const auto sent = runner.at(0);
  EXPECT_EQ(sent.key_records.size(), kBackfillRecords);
  EXPECT_EQ(sent.key_records.front().id, "k0");
  EXPECT_TRUE(sent.transcript.empty());
  EXPECT_TRUE(sent.existing.empty());
  const std::string id = sent.task_id;
  EXPECT_EQ(s.GetTask(id)->state, "pending");
  // One task of a project at a time.
  ASSERT_TRUE(s.BackfillKeys(Context::Background(), "p1", cmd));
  EXPECT_EQ(runner.count(), 1u);

  auto f = answer(id);
  f.key_items = {{"k1", {"port", "8080", "api", "listen", "server"}, "port"}};
  ASSERT_TRUE(s.ApplySuggestions(f));
  EXPECT_EQ(s.GetTask(id)->state, "done");
  ASSERT_EQ(store.applied.size(), 1u);
  EXPECT_EQ(store.applied[0].backfill_project, "p1");
  EXPECT_EQ(store.applied[0].project_id, "p1");
  EXPECT_TRUE(store.applied[0].run_ids.empty());
  ASSERT_EQ(store.applied[0].keys.size(), 1u);
  EXPECT_EQ(store.applied[0].keys[0].id, "k1");

  // No record waits: nothing is sent.
  store.backfill_records.clear();
  ASSERT_TRUE(s.BackfillKeys(Context::Background(), "p1", cmd));
  EXPECT_EQ(runner.count(), 1u);
}

TEST_F(SuggesterTest, ABackfillTaskMovesToItsFallbackOnlyWhileThatQuotaIsIdle) {
  store.backfill_records = {{"k1", "The port is 8080", 1}};
  contract::MemorySuggest cmd;
  cmd.provider = "claude";
  cmd.model = "claude-haiku-4";
  cmd.fallback_provider = "claude";
  cmd.fallback_model = "claude-opus-run";
  store::ProviderQuota q;
  q.provider = "claude";
  q.windows = {{"5h", 0.9, std::nullopt, std::nullopt}};
  q.observed_at = timefmt::now();
  store.quotas = {q};
  ASSERT_TRUE(s.BackfillKeys(Context::Background(), "p1", cmd));
  ASSERT_EQ(runner.count(), 1u);
  const std::string first = runner.at(0).task_id;
  ASSERT_TRUE(s.ApplySuggestions(answer(first, {}, "model_invalid")));
  EXPECT_EQ(s.GetTask(first), (Task{"failed", 0, 0, "model_invalid"}));

  store.quotas[0].windows[0].used_ratio = 0.5;
  ASSERT_TRUE(s.BackfillKeys(Context::Background(), "p1", cmd));
  ASSERT_EQ(runner.count(), 2u);
  const std::string second = runner.at(1).task_id;
  ASSERT_TRUE(s.ApplySuggestions(answer(second, {}, "model_invalid")));
  EXPECT_EQ(s.GetTask(second)->state, "pending");
  clock->Advance(2s);
  ASSERT_TRUE(eventually([&] { return runner.count() == 3; }));
  EXPECT_EQ(runner.at(2).model.value_or(""), "claude-opus-run");
}

TEST_F(SuggesterTest, APendingTaskExpiresAndALateAnswerIsIgnored) {
  auto id = s.Suggest(Context::Background(), "t1");
  ASSERT_TRUE(id);
  clock->Advance(359s);
  EXPECT_TRUE(s.GetTask(*id));
  clock->Advance(1s);
  EXPECT_FALSE(s.GetTask(*id));
  ASSERT_TRUE(s.ApplySuggestions(answer(*id, {fact("We deploy with make ship", "we deploy with make ship")})));
  EXPECT_TRUE(store.applied.empty());
}

TEST_F(SuggesterTest, RunsCompletingTogetherMakeOneTaskAndARerun) {
  for (int i = 0; i < 3; ++i) s.AfterRun("t1");
  // Starts are serialised: once the third has read the settings (the first
  // read them twice, the second time for its command), the first two have
  // made their task and marked it for a rerun.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(store.mu);
    return store.settings_calls == 4;
  }));
  ASSERT_TRUE(eventually([&] { return runner.count() >= 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runner.count(), 1u);
  const auto cmd = runner.at(0);
  ASSERT_TRUE(s.ApplySuggestions(answer(cmd.task_id, {fact("We deploy with make ship", "we deploy with make ship")})));
  EXPECT_EQ(store.applied.at(0).ops.at(0).Record.Status, "auto");
  ASSERT_TRUE(eventually([&] { return runner.count() == 2; })) << "the rerun captures the thread again";
}

// However many runs end at once, their automatic starts wait on a few
// threads of the service, and every one of them still comes to its turn.
TEST_F(SuggesterTest, ManyRunEndsAtOnceWaitOnAFewThreadsAndEachComesToItsTurn) {
  constexpr int kRunEnds = 30;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> waiting{0}, most{0}, settled{0};
  s.SetSettle([&, released](const Context&, const std::string&) -> Result<void> {
    const int now = ++waiting;
    most = std::max(most.load(), now);
    released.wait();
    --waiting;
    ++settled;
    return {};
  });
  for (int i = 0; i < kRunEnds; ++i) s.AfterRun("t1");
  ASSERT_TRUE(eventually([&] { return waiting.load() == static_cast<int>(Workers::kThreads); }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(most.load(), static_cast<int>(Workers::kThreads));
  release.set_value();
  ASSERT_TRUE(eventually([&] { return settled.load() == kRunEnds; })) << settled.load() << " of " << kRunEnds;
  ASSERT_TRUE(eventually([&] { return runner.count() >= 1; })) << "the thread is captured";
}

TEST_F(SuggesterTest, AutomaticCaptureSkipsAChatWithoutUserWords) {
  store.source.runs = {turn("r1", " ", "only the assistant spoke")};
  s.AfterRun("t1");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(store.mu);
    return store.settings_calls == 1;
  }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runner.count(), 0u);
  store.source.team = true;
  s.AfterRun("t1");
  ASSERT_TRUE(eventually([&] { return runner.count() == 1; })) << "an agent thread is captured";
}

// The checks of one answer's items, in the order they are tested.
TEST(Intake, DropReasonsAndTheAutomaticLimit) {
  Entry t;
  t.id = "task";
  t.thread_id = "t1";
  t.project_id = "p1";
  t.status = "auto";
  t.policy.rules = {"Use tabs"};
  t.sources = {turn("r1", "we deploy with make ship", "The assistant says the cache lives in /tmp/c")};
  t.transcript = "User: we deploy with make ship\n\nAssistant: The assistant says the cache lives in /tmp/c";
  t.user_quotes = {"we deploy with make ship"};
  t.existing = {"e1", "e2"};
  auto item = [](std::string kind, std::string text, std::string quote, std::string from) {
    contract::ServerMemoryItem i;
    i.kind = std::move(kind);
    i.text = std::move(text);
    i.quote = std::move(quote);
    i.from = std::move(from);
    i.scope = "project";
    return i;
  };
  struct Case {
    std::string name;
    contract::ServerMemoryItem item;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"repo rule", item("rule", "use tabs", "we deploy with make ship", "user"), "memory_repo_duplicate"},
      {"secret", item("fact", "token ghp_0123456789abcdefghijklmnopqrstuvwxyzAB", "x", "user"), "memory_secret_detected"},
      {"quote too long", item("fact", "long", std::string(12001, 'q'), "user"), "quote_not_in_transcript"},
      {"blank quote", item("fact", "deploys", " \n ", "user"), "quote_missing"},
      {"not in transcript", item("fact", "deploys", "we deploy with helm", "user"), "quote_not_in_transcript"},
      {"assistant's quote not from it", item("fact", "deploys", "we deploy with make ship", "assistant"),
       "quote_not_from_assistant"},
      {"rule quoting the assistant", item("rule", "the cache", "the cache lives in /tmp/c", "user"), "quote_not_from_user"},
      {"case, quotes and marks", item("fact", "Deploys use make ship", "WE **deploy** with `make` ship", "user"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(item_error(t, c.item), c.reason) << c.name;

  std::vector<contract::ServerMemoryItem> seven;
  seven.push_back(item("fact", "use tabs", "we deploy with make ship", "user"));  // dropped first
  for (int i = 0; i < 7; ++i) {
    auto ok = item("fact", "Deploys use make ship " + std::to_string(i), "we deploy with make ship", "user");
    ok.op = "update";
    ok.target_id = "e1";
    ok.related_ids = {"e1", "e2", "zz", "e2"};
    seven.push_back(ok);
  }
  auto checked = valid_records(t, seven);
  EXPECT_EQ(checked.ops.size(), 5u);
  EXPECT_EQ(checked.dropped, 1);
  EXPECT_EQ(checked.ops[0].Op, "update");
  EXPECT_EQ(checked.ops[0].TargetID, "e1");
  EXPECT_EQ(checked.ops[0].RelatedIDs, std::vector<std::string>{"e2"});

  // A global item the policy keeps in the project becomes a plain add.
  auto global = item("preference", "Answer briefly", "we deploy with make ship", "user");
  global.scope = "global";
  global.op = "update";
  global.target_id = "e1";
  auto kept = valid_records(t, {global});
  ASSERT_EQ(kept.ops.size(), 1u);
  EXPECT_EQ(kept.ops[0].Record.Scope, "project");
  EXPECT_EQ(kept.ops[0].Op, "add");
  EXPECT_EQ(kept.ops[0].TargetID, "");

  // Without user lines a user fact quoting the assistant is the assistant's.
  Entry window = t;
  window.user_quotes.clear();
  window.sources = {turn("r9", "", "the cache lives in /tmp/c")};
  window.source_kind = "terminal";
  window.external_runs = {"r9"};
  auto reattributed = valid_records(window, {item("decision", "The cache lives in /tmp/c", "the cache lives in /tmp/c", "user")});
  ASSERT_EQ(reattributed.ops.size(), 1u);
  EXPECT_EQ(reattributed.ops[0].Record.StatedBy.value_or(""), "assistant");
  EXPECT_EQ(reattributed.ops[0].Record.SourceKind, "external");
  EXPECT_EQ(reattributed.ops[0].Record.Kind, "fact");  // an outside tool's decision is only a fact

  // Drafts keep preferences global, staff threads everything.
  Entry drafts = t;
  drafts.draft = true;
  auto pref = valid_records(drafts, {item("preference", "Short answers", "we deploy with make ship", "user")});
  ASSERT_EQ(pref.ops.size(), 1u);
  EXPECT_EQ(pref.ops[0].Record.Scope, "global");
  Entry staff = t;
  staff.staff_agent = "sa";
  auto tagged = valid_records(staff, {item("fact", "Deploys use make ship", "we deploy with make ship", "user")});
  ASSERT_EQ(tagged.ops.size(), 1u);
  EXPECT_EQ(tagged.ops[0].Record.Scope, "global");
  EXPECT_EQ(tagged.ops[0].Record.StaffAgentID.value_or(""), "sa");
}

}  // namespace
}  // namespace morvalix::memory::suggest
