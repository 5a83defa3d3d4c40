/*
 * Drives runs to their end and checks what the fake bus, store and catalogue recorded. Runner
 * events go in through event or ObserveWith, and ends made by the server through calls such as
 * CommandFailed, UnknownRun and RunnerLost. An end that comes from the runner does its store and
 * role work on a background task, so Drain has to come before those results are read. The tables
 * of active runs change earlier, while the event is being applied, and can be checked at once.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "server/internal/runs/fakes_test.h"

namespace morvalix::runs {
namespace {

using fakes::Registry;
using fakes::role_start;

TEST(RunEnd, RunnerSequenceBelowTheHighestLeavesItAndTheServerEndFollowsIt) {
  Registry f;
  f.build();
  auto r = f.chat("t1");
  ASSERT_TRUE(f.event(r, 5, "run.started"));
  // lastSeq keeps the maximum, so 5 followed by a late 3 leaves it at 5.
  ASSERT_TRUE(f.event(r, 3, "message.delta", R"({"message_id":"m","part_id":"p","text":"late"})"));
  EXPECT_EQ(f.bus.runner.size(), 2u) << "an older sequence number is stored, not refused";

  f.svc->CommandFailed(r->id);
  // finish publishes and runs the end sequence on the calling thread; what Drain waits for here
  // are the tasks spawned along the way, such as the memory check.
  f.svc->Drain();
  auto failed = f.bus.published("run.failed");
  ASSERT_EQ(failed.size(), 1u);
  // publish takes ++lastSeq, 5 to 6, and the same number closes the event id.
  EXPECT_EQ(failed[0].seq, 6u);
  EXPECT_EQ(failed[0].event_id, "srv:run1:6");
  EXPECT_EQ(failed[0].payload, R"({"code":"runner_unavailable"})");
  EXPECT_EQ(failed[0].thread_id, "t1");
  EXPECT_EQ(failed[0].project_id, "p1");
  EXPECT_EQ(f.store.ends(), (std::vector<std::pair<std::string, std::string>>{{"run1", "run.failed"}}));
  EXPECT_FALSE(f.svc->IsActive(r->id));
  EXPECT_FALSE(f.svc->ThreadBusy("t1"));
}

TEST(RunEnd, ATerminalRunnerEventEndsTheRunOnce) {
  Registry f;
  f.build();
  auto r = f.role(role_start("t1", "w1", "T1"));
  // The scope is fetched while the token is still known, because leave drops the token from the
  // tables. The scope's Done signal can still be read after that.
  auto [scope, found] = f.svc->RunScope(r->token);
  ASSERT_TRUE(found);

  ASSERT_TRUE(f.event(r, 1, "message.delta", R"({"message_id":"m","part_id":"p","text":"hi"})"));
  ASSERT_TRUE(f.event(r, 2, "run.completed"));
  // leave runs inside the event's own call, so the signal, the token and the active entry have
  // changed before any Drain.
  EXPECT_TRUE(scope.Done->Fired());
  EXPECT_FALSE(f.svc->RunScope(r->token).second);
  EXPECT_FALSE(f.svc->IsActive(r->id));

  // A second terminal event and a late server-side end change nothing.
  ASSERT_TRUE(f.event(r, 3, "run.failed", R"({"code":"crash"})"));
  // The run has left active_, so both calls return early, and UnknownRun does not even send a
  // permission.resolved for req1.
  f.svc->CommandFailed(r->id);
  f.svc->UnknownRun(r->id, "req1");
  f.svc->Drain();

  auto ends = f.ends();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].Outcome, "run.completed");
  EXPECT_TRUE(ends[0].Started);
  EXPECT_EQ(ends[0].Failure, Failure{}) << "the late failure is not applied";
  EXPECT_EQ(ends[0].Request.TaskID, "T1");
  EXPECT_EQ(f.store.ends().size(), 1u);
  // The runner's own event closed the run, so the server appends no terminal event of its own.
  EXPECT_TRUE(f.bus.published().empty());
  EXPECT_EQ(f.released.load(), 1);
  // The end sequence has given back its count in ending_, and no active run is left.
  EXPECT_EQ(f.svc->UpdateActivity(), 0);
  ASSERT_EQ(f.catalog.observed.size(), 1u);
  EXPECT_EQ(f.catalog.observed[0].first, "codex");
  EXPECT_EQ(f.catalog.observed[0].second.server_cursor, 2) << "the catalogue sees the stored envelope";
}

TEST(RunEnd, ServerFinishRacingARunnerTerminalEndsTheRunOnce) {
  Registry f;
  f.build();
  constexpr int kRuns = 40;
  for (int i = 0; i < kRuns; ++i) {
    auto r = f.role(role_start("t" + std::to_string(i), "w1", "T"));
    // The barrier lets both threads go together, so either may win. The one that finds the run in
    // active_ under the lock takes it out; the other finds no entry and ends nothing.
    // CommandFailed drops the lock between its lookup and finish, which is why finish checks the
    // entry again.
    std::barrier go(2);
    std::thread runner([&] {
      go.arrive_and_wait();
      EXPECT_TRUE(f.event(r, 1, "run.completed"));
    });
    go.arrive_and_wait();
    f.svc->CommandFailed(r->id);
    runner.join();
  }
  f.svc->Drain();
  auto ends = f.store.ends();
  ASSERT_EQ(ends.size(), static_cast<std::size_t>(kRuns));
  // The size alone would miss one run ending twice while another never ends, so distinct ids are
  // counted as well.
  std::set<std::string> ids;
  for (const auto& [id, outcome] : ends) ids.insert(id);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRuns)) << "one end sequence per run";
  EXPECT_EQ(f.ends().size(), static_cast<std::size_t>(kRuns));
  // An end counted by the losing side and never released would keep this above zero.
  EXPECT_EQ(f.svc->UpdateActivity(), 0);
}

TEST(RunEnd, TheEndSequenceLeavesTheCommitPathAndCountsAsActivity) {
  // A role end that publishes (the work engine moves the plan on) must not
  // run while the bus commits; until it returns the run still keeps an update waiting.
  std::mutex gate;
  // Locked before any run exists, so the role end blocks on its background task until the activity
  // has been read.
  gate.lock();
  // The callback needs the service and a second run, which exist only after build, so both are
  // captured by reference and filled in later. They are declared before f and so destroyed after
  // it, which keeps the references valid while f is torn down.
  Service* svc = nullptr;
  std::shared_ptr<runs::Run> other;
  Registry f;
  f.build([&](Options& o) {
    o.RoleEnded = [&](const RoleEnd&) {
      svc->publish(other, "diagnostic", R"({"code":"next"})");
      if (fakes::in_commit) return;  // already a fault (the fixture reports it); do not hang on it
      std::lock_guard wait(gate);
    };
  });
  svc = f.svc.get();
  other = f.chat("t9");
  auto r = f.role(role_start("t1", "w1", "T1"));
  ASSERT_TRUE(f.event(r, 1, "run.completed"));
  EXPECT_FALSE(f.svc->IsActive(r->id));
  // ending_ rises as the event is applied and falls only when endRun returns. The blocked role end
  // therefore counts as one, and the chat run on t9 as the other.
  EXPECT_EQ(f.svc->UpdateActivity(), 2) << "the chat run and the end under way";
  gate.unlock();
  f.svc->Drain();
  EXPECT_EQ(f.svc->UpdateActivity(), 1);
  EXPECT_EQ(f.bus.published("diagnostic").size(), 1u);
}

TEST(RunEnd, FailureAndStartRecordOfTheRunEnd) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> events;  // type, payload
    Failure want;
    bool started;
  };
  // A member that is absent or not text leaves its field alone: {"code":7,"detail":"d"} gives an
  // empty code with detail "d", and "{" does not parse, so it gives an empty failure. tool.started
  // is among the types that mark work as begun, reasoning.updated is not.
  const Case cases[] = {
      {"failure payload", {{"run.failed", R"({"code":"quota_exceeded","detail":"limit"})"}}, {"quota_exceeded", "limit"},
       false},
      {"not json", {{"run.interrupted", "{"}}, {}, false},
      {"member of another type skipped", {{"run.failed", R"({"code":7,"detail":"d"})"}}, {"", "d"}, false},
      {"work start", {{"tool.started", R"({"tool_call_id":"c"})"}, {"run.cancelled", "{}"}}, {}, true},
      {"no work start", {{"reasoning.updated", R"({"active":true})"}, {"run.completed", "{}"}}, {}, false},
  };
  for (const auto& c : cases) {
    Registry f;
    f.build();
    // It has to be a role run: the failure and the start flag are read from the RoleEnd, which a
    // chat run does not produce.
    auto r = f.role(role_start("t1", "w1", "T1"));
    std::uint64_t seq = 0;
    for (const auto& [type, payload] : c.events) ASSERT_TRUE(f.event(r, ++seq, type, payload)) << c.name;
    f.svc->Drain();
    auto ends = f.ends();
    ASSERT_EQ(ends.size(), 1u) << c.name;
    EXPECT_EQ(ends[0].Failure, c.want) << c.name;
    EXPECT_EQ(ends[0].Started, c.started) << c.name;
  }
}

TEST(RunEnd, ProviderSessionsAreRememberedPerKindOfRun) {
  struct Case {
    std::string name;
    bool role;
    bool fresh;
    std::string payload;
    bool thread_session;
    bool role_session;
  };
  // A session is saved only for a run that is not fresh and whose payload has a non-empty text id.
  // A run with a worker saves it under its role and returns before the thread's memory and session
  // are reached, so no case expects both.
  const Case cases[] = {
      {"chat run", false, false, R"({"provider":"claude","provider_session_id":"s1"})", true, false},
      {"no session id", false, false, R"({"provider":"claude"})", false, false},
      {"empty session id", false, false, R"({"provider_session_id":""})", false, false},
      {"session id not text", false, false, R"({"provider_session_id":5})", false, false},
      {"role run with a worker", true, false, R"({"provider_session_id":"s1"})", false, true},
      {"fresh role run", true, true, R"({"provider_session_id":"s1"})", false, false},
  };
  for (const auto& c : cases) {
    fakes::Sessions roles;
    fakes::MemoryBuilder memory;
    Registry f;
    f.build([&](Options& o) {
      o.Roles = &roles;
      o.Memory = &memory;
    });
    std::shared_ptr<runs::Run> r;
    if (c.role) {
      auto start = role_start("t1", "w1", "T1");
      start.Fresh = c.fresh;
      r = f.role(start);
    } else {
      r = f.chat("t1");
      // Filled by hand so that the records and the manifest handed to Memory can be compared with
      // those of the run.
      r->memory.records = {{"mem1", timefmt::Time{std::chrono::seconds(1'800'000'000)}}};
      r->memory.manifest.records = {"mem1"};
    }
    // The session is saved inside the event's own call, so the fakes can be read without a Drain.
    ASSERT_TRUE(f.event(r, 1, "run.started", c.payload)) << c.name;
    EXPECT_TRUE(f.svc->IsActive(r->id)) << c.name;

    if (c.thread_session) {
      EXPECT_EQ(f.store.sessions, (std::vector<std::tuple<std::string, std::string, std::string>>{
                                      {"t1", "claude", "s1"}}))
          << c.name;
      ASSERT_EQ(memory.sent.size(), 1u) << c.name;
      EXPECT_EQ(memory.sent[0].first, (MemorySessionKey{"t1", "claude", "s1"})) << c.name;
      EXPECT_EQ(memory.sent[0].second, (MemorySent{r->memory.manifest, r->id, r->memory.records})) << c.name;
    } else {
      EXPECT_TRUE(f.store.sessions.empty()) << c.name;
      EXPECT_TRUE(memory.sent.empty()) << c.name;
    }
    if (c.role_session) {
      ASSERT_EQ(roles.saved.size(), 1u) << c.name;
      // The provider comes from the run, as the payload names none. The worker and the task are
      // part of the key, so another worker on t1 gets a session of its own.
      EXPECT_EQ(roles.saved[0].first, (AgentSessionKey{"t1", "w1", "codex", "T1"})) << c.name;
      EXPECT_EQ(roles.saved[0].second, "s1") << c.name;
    } else {
      EXPECT_TRUE(roles.saved.empty()) << c.name;
    }
  }
}

TEST(RunEnd, WhichCompletedRunsAreCapturedIntoMemory) {
  struct Case {
    std::string name;
    bool role;
    std::string task;
    bool summary;
    bool messages;
    std::string outcome;
    bool captured;
  };
  // The request is looked at before the task name, which is why staff:builder is captured when it
  // has user messages and left out otherwise. Runs that fail or are cancelled are not captured,
  // whatever their kind.
  const Case cases[] = {
      {"chat run", false, "", false, false, "run.completed", true},
      {"failed chat run", false, "", false, false, "run.failed", false},
      {"agent builder", true, "staff:builder", false, false, "run.completed", false},
      {"staff routine", true, "staff:daily", false, false, "run.completed", true},
      {"cancelled staff routine", true, "staff:daily", false, false, "run.cancelled", false},
      {"closing", true, "plan1:closing:3", false, false, "run.completed", true},
      {"summary asked", true, "T1", true, false, "run.completed", true},
      {"user messages", true, "staff:builder", false, true, "run.completed", true},
      {"plain task", true, "T1", false, false, "run.completed", false},
  };
  for (const auto& c : cases) {
    Registry f;
    f.build();
    std::shared_ptr<runs::Run> r;
    if (c.role) {
      auto start = role_start("t1", "w1", c.task);
      start.CaptureSummary = c.summary;
      if (c.messages) start.UserMessages = {"ship it"};
      r = f.role(start);
    } else {
      r = f.chat("t1");
    }
    ASSERT_TRUE(f.event(r, 1, c.outcome)) << c.name;
    // AfterRun is called at the end of the background sequence, so the captures are complete only
    // after this.
    f.svc->Drain();
    EXPECT_EQ(f.captures(), c.captured ? std::vector<std::string>{"t1"} : std::vector<std::string>{}) << c.name;
  }
}

TEST(RunEnd, PublishNumbersServerEvents) {
  Registry f;
  f.build();
  auto r = f.chat("t1");
  // An acceptance uses lastSeq as it stands, here 0, while other types take ++lastSeq. The second
  // acceptance builds srv:run1:0 again and adds nothing, and the diagnostic becomes number 1.
  f.svc->publish(r, "run.accepted", "");
  f.svc->publish(r, "run.accepted", R"({"text":"again"})");
  f.svc->publish(r, "diagnostic", R"({"code":"x","level":"info"})");
  auto all = f.bus.published();
  ASSERT_EQ(all.size(), 2u) << "the second acceptance repeats the first one's id";
  EXPECT_EQ(all[0].event_id, "srv:run1:0");
  EXPECT_EQ(all[0].seq, 0u);
  EXPECT_EQ(all[0].payload, "{}");
  EXPECT_EQ(all[0].schema_version, 1u);
  EXPECT_EQ(all[0].stream_epoch, 0u);
  EXPECT_EQ(all[0].run_id, "run1");
  EXPECT_EQ(all[1].event_id, "srv:run1:1");
  EXPECT_EQ(all[1].seq, 1u);
  EXPECT_TRUE(timefmt::is_rfc3339(all[1].occurred_at));
  EXPECT_TRUE(f.catalog.observed.empty()) << "only terminal events reach the catalogue";

  // Makes the next append fail. publish then logs and returns before it tells the catalogue, while
  // finish still goes on to endRun; hence one store end and no observed event.
  f.bus.fail_appends = 1;
  f.svc->finish(r, "run.failed", R"({"code":"store_unavailable"})");
  f.svc->Drain();
  EXPECT_FALSE(f.svc->IsActive(r->id)) << "a failed publish still ends the run";
  EXPECT_EQ(f.store.ends().size(), 1u);
  EXPECT_TRUE(f.catalog.observed.empty());
}

TEST(RunEnd, UnknownRunCancelsItsPendingRequest) {
  struct Case {
    std::string name;
    std::string request;
    int fail_appends;
    std::vector<std::string> want_types;
    int permission_events;
  };
  // The fail_appends value of 1 hits the first append, the permission.resolved. PermissionEvent is
  // then not called, but the run is still interrupted by the append that follows.
  const Case cases[] = {
      {"with a request", "req9", 0, {"permission.resolved", "run.interrupted"}, 1},
      {"without a request", "", 0, {"run.interrupted"}, 0},
      {"permission append fails", "req9", 1, {"run.interrupted"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<contract::Envelope> told;
    Registry f;
    f.build([&](Options& o) { o.PermissionEvent = [&](const contract::Envelope& e) { told.push_back(e); }; });
    auto r = f.chat("t1");
    ASSERT_TRUE(f.event(r, 4, "permission.required", R"({"request_id":"req9"})"));
    f.bus.fail_appends = c.fail_appends;
    f.svc->UnknownRun(r->id, c.request);
    f.svc->Drain();

    auto all = f.bus.published();
    std::vector<std::string> types;
    for (const auto& e : all) types.push_back(e.type);
    EXPECT_EQ(types, c.want_types) << c.name;
    ASSERT_EQ(told.size(), static_cast<std::size_t>(c.permission_events)) << c.name;
    if (!told.empty()) {
      EXPECT_EQ(told[0].event_id, "unknown:run1:req9:resolved") << c.name;
      EXPECT_EQ(told[0].seq, 4u) << "the run's number is not advanced";
      EXPECT_EQ(told[0].payload, R"({"by":"cancel","decision":"deny","request_id":"req9"})");
      // The callback receives the envelope UnknownRun built, not the one the bus returned, so no
      // cursor has been filled in.
      EXPECT_EQ(told[0].server_cursor, 0) << "handed over as built";
    }
    ASSERT_FALSE(all.empty()) << c.name;
    // The permission answer reuses number 4 without raising it, so the end takes 5 in each case,
    // with or without a request.
    EXPECT_EQ(all.back().seq, 5u) << c.name;
    EXPECT_EQ(all.back().payload, R"({"code":"runner_disconnected"})") << c.name;
    EXPECT_FALSE(f.svc->IsActive(r->id)) << c.name;
  }

  Registry f;
  f.build();
  // An id that is not active returns before any envelope is built, even with a request given.
  f.svc->UnknownRun("nope", "req1");
  EXPECT_TRUE(f.bus.published().empty());
}

TEST(RunEnd, RunnerLostInterruptsEveryActiveRun) {
  Registry f;
  f.build();
  // With no active run there is nothing to finish, so nothing is published.
  f.svc->RunnerLost();
  EXPECT_TRUE(f.bus.published().empty());

  f.chat("t1");
  f.role(role_start("t2", "w1", "T1"));
  // The active runs are copied under the lock and finished after it is released, since finish
  // takes the same lock and erases from the map being walked.
  f.svc->RunnerLost();
  f.svc->Drain();
  auto interrupted = f.bus.published("run.interrupted");
  ASSERT_EQ(interrupted.size(), 2u);
  for (const auto& e : interrupted) EXPECT_EQ(e.payload, R"({"code":"runner_disconnected"})");
  EXPECT_EQ(f.svc->UpdateActivity(), 0);
  auto ends = f.ends();
  // Two runs were interrupted, but the chat run has no role and so hands over no RoleEnd.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].Failure, (Failure{"runner_disconnected", ""}));
  // publish shows the catalogue every terminal envelope that was stored, for chat and role runs
  // alike.
  EXPECT_EQ(f.catalog.observed.size(), 2u);
}

TEST(RunEnd, RecoverInactiveClosesOnlyStoredRunsThatAreNotActive) {
  fakes::Browsers browser;
  Registry f;
  f.build([&](Options& o) { o.Browser = &browser; });
  auto live = f.chat("t1");
  EXPECT_TRUE(f.svc->RecoverInactive({}, live->id).error().is(ErrThreadBusy));

  // An id the store does not list as open counts as already closed: the call succeeds and writes
  // nothing.
  EXPECT_TRUE(f.svc->RecoverInactive({}, "gone"));
  f.store.open = {store::OpenRun{.role = "developer", .id = "stale", .thread_id = "t7", .project_id = "p2",
                                 .provider = "codex", .last_seq = 41}};
  EXPECT_TRUE(f.svc->RecoverInactive({}, "gone"));
  EXPECT_TRUE(f.bus.published().empty());
  EXPECT_TRUE(f.store.ends().empty());

  ASSERT_TRUE(f.svc->RecoverInactive({}, "stale"));
  f.svc->Drain();
  auto all = f.bus.published();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].type, "run.interrupted");
  // The stored last_seq of 41 is copied into a temporary run, and publish adds one to it.
  EXPECT_EQ(all[0].event_id, "srv:stale:42");
  EXPECT_EQ(all[0].thread_id, "t7");
  EXPECT_EQ(all[0].project_id, "p2");
  EXPECT_EQ(all[0].payload, R"({"code":"work_stalled"})");
  EXPECT_EQ(f.store.ends(), (std::vector<std::pair<std::string, std::string>>{{"stale", "run.interrupted"}}));
  // The flag is true for any outcome other than run.completed.
  EXPECT_EQ(browser.ended, (std::vector<std::pair<std::string, bool>>{{"stale", true}}));
  // Recovery calls the store's EndRun directly and skips the end sequence, so there is no role end
  // and no release, although the stored run has a role.
  EXPECT_TRUE(f.ends().empty());
  EXPECT_EQ(f.released.load(), 0);

  // A failed read of the open runs is returned as an error, not taken to mean that the run is
  // closed.
  f.store.fail_open = true;
  EXPECT_FALSE(f.svc->RecoverInactive({}, "stale"));
}

TEST(RunEnd, BrowserScreenshotsAreAttachedEachOnItsOwn) {
  fakes::Browsers browser;
  browser.shots = {{"a1", "shot.png", "image/png", 10, "image"}, {"a2", "shot2.png", "image/png", 10, "image"},
                   {"a3", "shot3.png", "image/png", 10, "image"}};
  Registry f;
  f.build([&](Options& o) { o.Browser = &browser; });
  // Each screenshot has its own MarkSent call, so the failure for a2 is only logged and a3 is
  // still attached. A single call for all three could not show that.
  f.store.unmarkable = {"a2"};
  auto r = f.chat("t1");
  ASSERT_TRUE(f.event(r, 1, "run.completed"));
  f.svc->Drain();
  EXPECT_EQ(browser.ended, (std::vector<std::pair<std::string, bool>>{{"run1", false}}));
  EXPECT_EQ(f.store.marked,
            (std::vector<std::pair<std::vector<std::string>, std::string>>{{{"a1"}, "run1"}, {{"a3"}, "run1"}}));
}

TEST(RunEnd, ObserveWithHandsBackTheBusError) {
  Registry f;
  f.build();
  auto r = f.chat("t1");
  std::vector<contract::Envelope> before;
  contract::Envelope e;
  e.event_id = "e1";
  e.seq = 1;
  e.run_id = r->id;
  e.type = "run.completed";

  // The append fails without calling apply, so neither the observer nor leave runs and the run
  // stays active for the steps below.
  f.bus.fail_runner = true;
  EXPECT_FALSE(f.svc->ObserveWith(e, [&](const contract::Envelope& s) { before.push_back(s); }));
  EXPECT_TRUE(f.svc->IsActive(r->id)) << "an unstored event is not applied";
  f.bus.fail_runner = false;

  // A duplicate differs from a failure: the call succeeds, yet apply is skipped, so even a
  // terminal type does not end the run.
  f.bus.ids.insert("e1");  // already stored: a duplicate is not applied again
  EXPECT_TRUE(f.svc->ObserveWith(e, [&](const contract::Envelope& s) { before.push_back(s); }));
  EXPECT_TRUE(f.svc->IsActive(r->id));
  EXPECT_TRUE(before.empty());

  e.event_id = "e2";
  // The observer is called before applyEvent takes mu_, which is what lets it call IsActive, a
  // method that locks mu_ itself.
  EXPECT_TRUE(f.svc->ObserveWith(e, [&](const contract::Envelope& s) {
    EXPECT_TRUE(f.svc->IsActive(r->id)) << "the observer runs before the registry's bookkeeping";
    before.push_back(s);
  }));
  ASSERT_EQ(before.size(), 1u);
  // The observer is given the stored envelope, whose cursor is set, although e was sent without
  // one.
  EXPECT_GT(before[0].server_cursor, 0);
  EXPECT_FALSE(f.svc->IsActive(r->id));
}

}  // namespace
}  // namespace morvalix::runs
