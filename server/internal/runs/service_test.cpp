/*
 * Tests the done signal and the run registry on top of the fake store and relay that come with
 * fakes::Registry. The registry tests reserve chat or role runs through a Fixture and read the
 * outcome back through the public queries, so they cover the bookkeeping between reserve,
 * unreserve and those queries. Run ids are handed out in order as run1, run2 and so on, and
 * several expectations depend on that. The table tests that reserve runs build a new Fixture for
 * each case, so reservations do not carry over.
 */
#include "server/internal/runs/service.h"

#include <gtest/gtest.h>

#include "server/internal/runs/fakes_test.h"
#include "server/internal/runs/token.h"

namespace morvalix::runs {
namespace {

using fakes::Registry;

TEST(DoneSignal, CallsEachKeptCallbackOnceWhenItFires) {
  DoneSignal done;
  int kept = 0, forgotten = 0, late = 0;
  done.OnFire([&] { ++kept; });
  // OnFire returns the id that Forget needs, so this callback is taken back before the signal
  // fires.
  done.Forget(done.OnFire([&] { ++forgotten; }));
  EXPECT_EQ(kept, 0);
  done.fire();
  // The second call must find the flag set and return, which is why kept stays at 1 below.
  done.fire();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(forgotten, 0);
  // Asked after the end: answered at once, on the asking thread.
  done.Forget(done.OnFire([&] { ++late; }));
  EXPECT_EQ(late, 1);
  // A zero wait succeeds only because the signal has already fired.
  EXPECT_TRUE(done.WaitFor(std::chrono::milliseconds(0)));
}

// Building in the constructor lets a test use svc as soon as the fixture exists.
struct Fixture : Registry {
  Fixture() { build(); }
};

// The run's role and the worker's role are separate arguments because checkRoleCapacity reads
// both: the worker's decides whether copies apply, the run's decides consult and developer
// counting. Limits stay unset, so the total and developer ceilings do not apply unless a test adds
// them.
RoleStart role_start(std::string thread, std::string role, std::string worker, std::string task,
                     std::string worker_role = "developer", std::optional<std::int64_t> copies = std::nullopt) {
  RoleStart r;
  r.ThreadID = std::move(thread);
  r.Role = std::move(role);
  r.WorkerID = std::move(worker);
  r.TaskID = std::move(task);
  r.PlanID = "plan1";
  r.Provider = "codex";
  r.Access = "edits";
  store::Worker w;
  w.role = std::move(worker_role);
  w.copies = copies;
  // The list has repo_read but no browser, so with the codex provider a scope shows RepoRead and
  // BrowserDisabled both true.
  w.tools = store::Tools{{"repo_read", "edit"}, {}, {}};
  r.Worker = w;
  return r;
}

TEST(Registry, MissingRequiredDependenciesAreRefused) {
  EXPECT_FALSE(Service::New(Options{}));
}

TEST(Registry, ThreadSlotsAndTheWorkGate) {
  Fixture f;
  // Any text that is not empty closes the gate, for chat and role starts alike.
  f.svc->SetWorkGate("update_required");
  auto gated = f.reserve("t1");
  ASSERT_FALSE(gated);
  EXPECT_TRUE(gated.error().is(ErrUpdateRequired));
  EXPECT_TRUE(f.reserve(role_start("t1", "developer", "w1", "T")).error().is(ErrUpdateRequired));
  f.svc->SetWorkGate("");

  // Succeeds on the thread refused twice above, which also shows that a gated start leaves no
  // reservation behind.
  ASSERT_TRUE(f.reserve(role_start("t1", "developer", "w1", "T")));
  EXPECT_TRUE(f.svc->ThreadBusy("t1")) << "a role run holds its thread for chat";
  // A chat start needs the whole thread, so one role run is enough to refuse it.
  EXPECT_TRUE(f.reserve("t1").error().is(ErrThreadBusy));
  EXPECT_TRUE(f.reserve(role_start("t1", "developer", "w1", "U"))) << "same worker, other task";
  // Worker and task both match the first run, and only that combination blocks another role run.
  EXPECT_TRUE(f.reserve(role_start("t1", "developer", "w1", "T")).error().is(ErrThreadBusy));

  auto c = f.reserve("t2");
  ASSERT_TRUE(c);
  EXPECT_TRUE(f.reserve("t2").error().is(ErrThreadBusy));
  EXPECT_TRUE(f.reserve(role_start("t2", "developer", "w9", "X")).error().is(ErrThreadBusy))
      << "a chat run takes it all";
  f.svc->unreserve(*c);
  // unreserve must clear the busy_ entry as well as the active run, or the thread would still read
  // as busy.
  EXPECT_FALSE(f.svc->ThreadBusy("t2"));
  EXPECT_TRUE(f.reserve("t2"));
  EXPECT_TRUE(f.svc->ProjectBusy("p1"));
  EXPECT_FALSE(f.svc->ProjectBusy("p2"));
  // Counts the two role runs on t1 and the second chat run on t2; the chat run given back no
  // longer counts.
  EXPECT_EQ(f.svc->UpdateActivity(), 3);
}

TEST(Registry, RoleAndGlobalLimits) {
  struct Case {
    std::string name;
    std::vector<RoleStart> running;
    RoleStart next;
    bool ok;
  };
  auto limited = [](RoleStart r, std::int64_t dev, std::int64_t total) {
    // The developer limit comes first and the total second, so 1, 3 below means one developer
    // among three role runs.
    r.Limits = Limits{dev, total};
    return r;
  };
  // In "custom counts as developer" the running worker has the role developer, so the copies rule
  // stays out of it and the refusal comes from the developer count, 1 >= 1. "analyst under the
  // total" passes with two runs against a total of three, although the developer limit is already
  // reached, because that limit is checked only for developer and custom runs. The limits 0, 0 in
  // the last case would refuse another role; a consult returns before they are read.
  const Case cases[] = {
      {"third consult",
       {role_start("a", "consult", "w1", "1"), role_start("b", "consult", "w2", "2")},
       role_start("c", "consult", "w3", "3"),
       false},
      {"second consult", {role_start("a", "consult", "w1", "1")}, role_start("c", "consult", "w3", "3"), true},
      {"qa copies 3, fourth",
       {role_start("a", "qa", "q", "1", "qa", 3), role_start("b", "qa", "q", "2", "qa", 3),
        role_start("c", "qa", "q", "3", "qa", 3)},
       role_start("d", "qa", "q", "4", "qa", 3),
       false},
      {"qa copies 3, third",
       {role_start("a", "qa", "q", "1", "qa", 3), role_start("b", "qa", "q", "2", "qa", 3)},
       role_start("c", "qa", "q", "3", "qa", 3),
       true},
      {"qa copies 0 is one", {role_start("a", "qa", "q", "1", "qa", 0)}, role_start("b", "qa", "q", "2", "qa", 0),
       false},
      {"custom without copies is one", {role_start("a", "custom", "c", "1", "custom")},
       role_start("b", "custom", "c", "2", "custom"), false},
      {"second developer over the limit", {role_start("a", "developer", "w1", "1")},
       limited(role_start("b", "developer", "w2", "2"), 1, 3), false},
      {"custom counts as developer", {role_start("a", "custom", "w1", "1", "developer")},
       limited(role_start("b", "developer", "w2", "2"), 1, 3), false},
      {"analyst under the total", {role_start("a", "developer", "w1", "1"), role_start("b", "analyst", "w2", "2")},
       limited(role_start("c", "analyst", "w3", "3", "analyst"), 1, 3), true},
      {"analyst at the total",
       {role_start("a", "developer", "w1", "1"), role_start("b", "analyst", "w2", "2"),
        role_start("c", "analyst", "w3", "3", "analyst")},
       limited(role_start("d", "analyst", "w4", "4", "analyst"), 1, 3), false},
      {"consult ignores the limits", {role_start("a", "developer", "w1", "1")},
       limited(role_start("b", "consult", "w2", "2"), 0, 0), true},
  };
  for (const auto& c : cases) {
    // A new registry per case, since runs left over from an earlier case would count against the
    // next one.
    Fixture f;
    // The running starts carry no Limits of their own, so here only the consult and copies rules
    // could refuse them.
    for (const auto& r : c.running) ASSERT_TRUE(f.reserve(r)) << c.name;
    auto got = f.reserve(c.next);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(got.error().is(ErrCapacity)) << c.name;
      // The running set has role runs only, so Total must equal its size if the refused start left
      // nothing behind.
      EXPECT_EQ(f.svc->Active().Total, static_cast<std::int64_t>(c.running.size())) << "no trace: " << c.name;
    }
  }
}

TEST(Registry, ActiveListsRoleRunsByRunID) {
  Fixture f;
  // This chat run takes the id run1 and has no role, so it is missing from the list and the first
  // entry below is run2.
  ASSERT_TRUE(f.reserve("t0"));
  ASSERT_TRUE(f.reserve(role_start("t1", "custom", "w1", "1", "developer")));
  ASSERT_TRUE(f.reserve(role_start("t2", "analyst", "w2", "2", "analyst")));
  auto c = f.svc->Active();
  EXPECT_EQ(c.Total, 2);
  // The custom run counts as a developer and the analyst does not.
  EXPECT_EQ(c.Developers, 1);
  ASSERT_EQ(c.Runs.size(), 2u);
  EXPECT_EQ(c.Runs[0].RunID, "run2");
  EXPECT_EQ(c.Runs[1].Role, "analyst");
  EXPECT_EQ(c.Runs[0].Access, "edits") << "a role run takes the role start's access";
  // reserve stamps the start time of role runs, so the default value would mean the stamp was
  // skipped.
  EXPECT_NE(c.Runs[0].StartedAt, timefmt::Time{});
}

TEST(Registry, RepositoryReadOnlyForCodexWorkersWithTheTool) {
  struct Case {
    const char* provider;
    std::vector<std::string> builtin;
    bool repo_read;
  };
  const Case cases[] = {
      {"codex", {"repo_read"}, true},
      {"claude", {"repo_read"}, false},
      {"codex", {"edit"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    Fixture f;
    RoleStart start = role_start("t" + std::to_string(++n), "lead", "w1", "T");
    start.Provider = c.provider;
    // Replaces the helper's tool list, so each case depends only on its own provider and tool.
    start.Worker->tools = store::Tools{c.builtin, {}, {}};
    auto r = f.reserve(start);
    ASSERT_TRUE(r) << c.provider;
    // Reads the flag through the token's scope, which covers both setRole working it out and
    // RunScope copying it.
    EXPECT_EQ(f.svc->RunScope((*r)->token).first.RepoRead, c.repo_read) << c.provider << " " << c.builtin[0];
  }
}

TEST(Registry, TokensResolveToScopesUntilTheRunLeaves) {
  Fixture f;
  auto r = f.reserve(role_start("t1", "developer", "w1", "T"));
  ASSERT_TRUE(r);
  const auto token = (*r)->token;
  EXPECT_EQ(token.size(), kTokenChars);
  EXPECT_EQ((*r)->tokenDigest, TokenDigest(token));

  // This scope is kept past the unreserve below to show what a holder sees after the run has gone.
  auto [scope, found] = f.svc->RunScope(token);
  ASSERT_TRUE(found);
  EXPECT_EQ(scope.RunID, "run1");
  EXPECT_EQ(scope.ProjectID, "p1");
  EXPECT_EQ(scope.MemoryProjectID, "p1");
  // role_start leaves Cwd empty, so this is the path of the fixture's thread target.
  EXPECT_EQ(scope.Cwd, "/work/app");
  EXPECT_TRUE(scope.RepoRead) << "codex with repo_read";
  EXPECT_TRUE(scope.BrowserDisabled) << "worker without the browser tool";
  EXPECT_FALSE(scope.Done->Fired());

  EXPECT_FALSE(f.svc->RunScope("").second);
  EXPECT_FALSE(f.svc->RunScope("not-a-token").second);
  f.svc->unreserve(*r);
  EXPECT_FALSE(f.svc->RunScope(token).second);
  // The old scope shares the run's signal, so it sees the end even though its token no longer
  // resolves.
  EXPECT_TRUE(scope.Done->Fired());
  EXPECT_EQ(f.svc->UpdateActivity(), 0);

  auto drafts = f.target("drafts-project");
  drafts.kind = "drafts";
  drafts.staff = true;
  // Goes to the service directly because the target has to be a changed one. Both the staff flag
  // and the kind "drafts" are needed for the empty memory project.
  auto d = f.svc->reserve(StartRequest{"c", "t9", "claude"}, drafts, nullptr);
  ASSERT_TRUE(d);
  EXPECT_EQ(f.svc->RunScope((*d)->token).first.MemoryProjectID, "") << "a staff drafts run has no project memory";
}

TEST(Registry, MoveClosesTheThreadWhileItRuns) {
  Fixture f;
  bool start_refused = false;
  // The fake store calls this in the middle of the move. reserve takes the registry's mutex, so
  // the test would hang if Move held it across the store call; the refusal comes from the
  // placeholder in busy_.
  f.store.during_move = [&] {
    auto r = f.reserve("t1");
    start_refused = !r && r.error().is(ErrThreadBusy);
  };
  ASSERT_TRUE(f.svc->Move(Context::Background(), "t1", "p2"));
  EXPECT_TRUE(start_refused);
  EXPECT_FALSE(f.svc->ThreadBusy("t1")) << "released after the move";

  f.store.fail_move = "project not found";
  auto moved = f.svc->Move(Context::Background(), "t1", "gone");
  ASSERT_FALSE(moved);
  // The store's error reaches the caller unchanged.
  EXPECT_EQ(moved.error().message(), "project not found");
  EXPECT_FALSE(f.svc->ThreadBusy("t1")) << "released after a failed move too";

  f.store.during_move = nullptr;
  f.store.fail_move.reset();
  ASSERT_TRUE(f.reserve("t1"));
  // The chat run just reserved holds the thread, so the move is refused before the store is asked.
  EXPECT_TRUE(f.svc->Move(Context::Background(), "t1", "p2").error().is(ErrThreadBusy));
}

TEST(Registry, CancelForwardsOnlyForActiveRuns) {
  Fixture f;
  auto unknown = f.svc->Cancel(Context::Background(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrRunNotActive));
  // The run is looked up before dispatch, so an unknown id sends nothing to the relay.
  EXPECT_TRUE(f.relay.sent.empty());

  auto r = f.reserve("t1");
  ASSERT_TRUE(r);
  ASSERT_TRUE(f.svc->Cancel(Context::Background(), "run1"));
  ASSERT_EQ(f.relay.sent.size(), 1u);
  // The empty first member of RunCancel leaves no key in the encoded text.
  EXPECT_EQ(f.relay.sent[0], R"({"kind":"run.cancel","run_id":"run1"})");

  f.relay.down = true;
  auto down = f.svc->Cancel(Context::Background(), "run1");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is(ErrRunnerUnavailable));
  // The message joins the general text and the relay's own cause, while the error still matches
  // ErrRunnerUnavailable.
  EXPECT_EQ(down.error().message(), "runner unavailable: no runner connected");

  f.svc->unreserve(*r);
  // The relay is still down here, yet the answer is ErrRunNotActive, because the active check
  // comes first.
  EXPECT_TRUE(f.svc->Cancel(Context::Background(), "run1").error().is(ErrRunNotActive));
}

TEST(Registry, BrowserActorOfAScope) {
  struct Case {
    std::string name;
    Scope scope;
    BrowserOwner want;
    bool ephemeral;
  };
  auto scope = [](bool terminal, std::string role, std::string plan) {
    Scope s;
    s.Terminal = terminal;
    s.Role = std::move(role);
    s.PlanID = std::move(plan);
    // Thread, task, worker and run ids are filled in for every case, so an owner that carries an
    // id it should leave empty fails the comparison.
    s.ThreadID = "t";
    s.TaskID = "task";
    s.WorkerID = "w";
    s.RunID = "r";
    s.ProjectID = "p";
    return s;
  };
  // The terminal case has a plan as well, to show that the terminal owner replaces the lane. The
  // flow_user case keeps a plain thread owner and is still ephemeral, so the two results are
  // decided separately.
  const Case cases[] = {
      {"chat run", scope(false, "", ""), {"thread", "t", "", "", "", "", ""}, false},
      {"terminal with plan", scope(true, "", "plan"), {"terminal", "t", "", "", "", "r", "terminal"}, true},
      {"flow user", scope(false, "flow_user", ""), {"thread", "t", "", "", "", "", ""}, true},
      {"role that only begins like flow_user", scope(false, "flow_user_2", ""), {"thread", "t", "", "", "", "", ""},
       false},
      {"plan lane", scope(false, "developer", "plan"), {"lane", "t", "plan", "task", "w", "", ""}, false},
  };
  for (const auto& c : cases) {
    auto a = c.scope.BrowserActor();
    EXPECT_EQ(a.Owner, c.want) << c.name;
    EXPECT_EQ(a.Ephemeral, c.ephemeral) << c.name;
    EXPECT_EQ(a.RunID, "r");
    EXPECT_EQ(a.ProjectID, "p");
  }
}

TEST(Registry, RefusedStartFailsOnlyARunThatShowedNothing) {
  Fixture f;
  auto r = f.reserve("t1");
  ASSERT_TRUE(r);
  // Just reserved, the run is not started and has no event time, the one state in which a refusal
  // fails it.
  EXPECT_TRUE(f.svc->StartRefusalFails("run1"));
  contract::Envelope e;
  e.run_id = "run1";
  e.seq = 3;
  e.type = "run.started";
  // Passes an empty before callback; the event alone must update the run's bookkeeping.
  ASSERT_TRUE(f.svc->ObserveWith(e, {}));
  EXPECT_FALSE(f.svc->StartRefusalFails("run1")) << "the runner already runs it";
  EXPECT_EQ((*r)->lastSeq, 3u);
  // A run that is not in the active table has nothing left to fail.
  EXPECT_FALSE(f.svc->StartRefusalFails("unknown"));
}

TEST(Registry, ChatTranscriptKeepsTheNewestWithinBudget) {
  Fixture f;
  auto accepted = [](std::string text) {
    contract::Envelope e;
    e.run_id = "r";
    e.type = "run.accepted";
    // The text is pasted into the JSON without escaping, so it must not contain quotes or
    // backslashes.
    e.payload = R"({"text":")" + text + R"("})";
    return e;
  };
  // The older run comes first. The newer one has 30000 characters, enough to leave no room for the
  // three of "old".
  f.store.carried = {{"claude", {accepted("old")}}, {"claude", {accepted(std::string(30000, 'x'))}}};
  auto t = f.svc->ChatTranscript(Context::Background(), "t1");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 1u);
  // The newest message is kept whole rather than cut to make room.
  EXPECT_EQ((*t)[0].text.size(), 30000u);
  ASSERT_FALSE(f.store.carried_asks.empty());
  // The fake store records the arguments of each CarriedRuns call; empty filters and a false flag
  // mean the history is not narrowed.
  for (const auto& ask : f.store.carried_asks) {
    EXPECT_TRUE(ask.provider.empty() && ask.exclude.empty() && !ask.since_last) << "every run of every provider";
  }
}

}  // namespace
}  // namespace morvalix::runs
