/*
 * Tests the classifier, the pending-permission replay, the notice builders and the notifier;
 * nothing here sends over the network. The classifier runs over in-memory fakes that count their
 * reads, so a test can also show that a lookup did not happen. The notifier is tested three ways:
 * without Run, to fill its queue and key memory; over the real bus and event store; and over a
 * scripted source that closes and fails. Since Run works on other threads, those tests poll with a
 * time limit, then cancel the context and join.
 */
#include "server/internal/mobile/push/push.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "server/internal/mobile/push/bus.h"
#include "server/internal/replay/log.h"
#include "server/internal/store/eventstore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::mobile::push {
namespace {

using namespace std::chrono_literals;

// An id that is not in the map fails the lookup, which stands for a thread that cannot be found.
struct FakeThreads final : TargetReader {
  Result<store::ThreadTarget> Target(const Context&, const std::string& id) override {
    auto it = targets.find(id);
    if (it == targets.end()) return fail(Error("thread not found"));
    return it->second;
  }
  std::map<std::string, store::ThreadTarget> targets;
};
// Counts each call, failed ones included, so a test can tell "not asked" from "asked and not
// found".
struct FakePlans final : PlanReader {
  Result<store::Plan> Plan(const Context&, const std::string& id) override {
    ++reads;
    auto it = plans.find(id);
    if (it == plans.end()) return fail(Error("plan not found"));
    return it->second;
  }
  std::map<std::string, store::Plan> plans;
  int reads = 0;
};
// Returns the same list on every call; tests change `events` between calls to move a run forward.
struct FakePending final : PendingReader {
  Result<std::vector<contract::Envelope>> UnfinishedEvents(const Context&) override {
    ++reads;
    return events;
  }
  std::vector<contract::Envelope> events;
  int reads = 0;
};

// Every envelope belongs to project "p1", which is therefore the expected title wherever no
// project name is usable.
contract::Envelope env(const std::string& type, const std::string& run, const std::string& thread,
                       const std::string& payload, std::int64_t cursor = 0) {
  contract::Envelope e;
  e.type = type;
  e.run_id = run;
  e.thread_id = thread;
  e.project_id = "p1";
  e.payload = payload;
  e.server_cursor = cursor;
  return e;
}

store::ThreadTarget target(const std::string& kind, const std::string& title) {
  store::ThreadTarget t;
  t.thread_kind = kind;
  t.project_title = title;
  return t;
}

// The plan's id is fixed to "pl", the one planPayload names. Without `decision` the plan has no
// work at all, the case in which a blocked plan gives no notice.
store::Plan plan(const std::string& status, std::int64_t rev, bool talking = false,
                 std::optional<std::string> decision = std::nullopt, const std::string& detail = "") {
  store::Plan p;
  p.id = "pl";
  p.status = status;
  p.revision = rev;
  p.talking = talking;
  if (decision) {
    p.work.emplace();
    p.work->decision.emplace();
    p.work->decision->category = *decision;
    p.work->decision->detail = detail;
  }
  return p;
}

// Builds what the envelope claims about the plan, apart from what the fake store holds, so that a
// test can let the two disagree. ("blocked", 2) gives
// {"plan_id":"pl","status":"blocked","revision":2}.
std::string planPayload(const std::string& status, int rev) {
  return R"({"plan_id":"pl","status":")" + status + R"(","revision":)" + std::to_string(rev) + "}";
}

// The permission envelopes of one plan run, as UnfinishedEvents lists them.
std::vector<contract::Envelope> planRun(const std::string& run, std::vector<contract::Envelope> tail,
                                        const std::string& plan_id = "pl", const std::string& role = "lead") {
  // The run.accepted envelope comes first, because PendingPermission ignores requests of a run it
  // has not yet seen accepted.
  std::vector<contract::Envelope> out{
      env("run.accepted", run, "t1", R"({"plan_id":")" + plan_id + R"(","actor_role":")" + role + R"("})")};
  for (auto& e : tail) {
    // Overwrites the run id of each tail envelope, so callers can leave it empty.
    e.run_id = run;
    out.push_back(std::move(e));
  }
  return out;
}

// Runs each kind of envelope through Classify next to variants that must stay silent. A default
// `want`, with its empty key, means that no notice is expected.
TEST(PushClassify, NoticesOfTheTable) {
  struct Case {
    std::string name;
    contract::Envelope e;
    std::optional<store::Plan> stored;
    Notice want;
  };
  // Fills Data by position: kind, project, thread, run, request, plan, terminal, post. Adding or
  // moving a field in Data means changing this line too.
  auto data = [](std::string kind, std::string run, std::string request = "", std::string plan = "") {
    return Data{std::move(kind), "p1", "t1", std::move(run), std::move(request), std::move(plan), "", ""};
  };
  const std::vector<Case> cases = {
      {"approval", env("permission.required", "r1", "t1", R"({"request_id":"q1","summary":"rm -rf"})"), {},
       {"perm:r1:q1", "Shop", data("approval", "r1", "q1")}},
      {"input", env("input.required", "r1", "t1", R"({"request_id":"q2"})"), {},
       {"input:r1:q2", "Shop", data("input", "r1", "q2")}},
      {"approval without a run", env("permission.required", "", "t1", R"({"request_id":"q1"})"), {}, {}},
      {"approval without a request", env("permission.required", "r1", "t1", R"({"request_id":""})"), {}, {}},
      {"approval with an undecodable payload", env("permission.required", "r1", "t1", R"({"request_id":1})"), {},
       {}},
      {"chat run done", env("run.completed", "r1", "t1", "{}"), {}, {"done:r1", "Shop", data("done", "r1")}},
      {"agent run done", env("run.completed", "r2", "a1", "{}"), {}, {}},
      {"run of an unknown thread", env("run.completed", "r3", "gone", "{}"), {}, {}},
      {"other run ends", env("run.failed", "r1", "t1", "{}"), {}, {}},
      {"question at the current revision", env("plan.updated", "r1", "t1", planPayload("needs_decision", 4)),
       plan("needs_decision", 4), {"question:pl:4", "Shop", data("question", "r1", "", "pl")}},
      {"question at an old revision", env("plan.updated", "r1", "t1", planPayload("needs_decision", 3)),
       plan("needs_decision", 4), {}},
      {"question the plan moved past", env("plan.updated", "r1", "t1", planPayload("needs_decision", 4)),
       plan("approved", 4), {}},
      {"question of a talking plan", env("plan.updated", "r9", "t1", planPayload("needs_decision", 4)),
       plan("needs_decision", 4, true), {"question:pl:r9", "Shop", data("question", "r9", "", "pl")}},
      {"blocked with a decision", env("plan.updated", "r1", "t1", planPayload("blocked", 2)),
       plan("blocked", 2, false, "merge_conflict"), {"decision:pl:2", "Shop", data("decision", "r1", "", "pl")}},
      {"blocked without a decision", env("plan.updated", "r1", "t1", planPayload("blocked", 2)), plan("blocked", 2),
       {}},
      {"other plan status", env("plan.updated", "r1", "t1", planPayload("approved", 2)), {}, {}},
  };
  // The fakes are new for each case, so read counts and stored plans do not leak from one to the
  // next.
  for (const auto& c : cases) {
    FakeThreads threads;
    threads.targets["t1"] = target("chat", "Shop");
    threads.targets["a1"] = target("agent", "Shop");
    FakePlans plans;
    // Without a stored plan, a read would fail the classification. The "other plan status" case
    // thus also shows that an approved plan is not looked up.
    if (c.stored) plans.plans["pl"] = *c.stored;
    FakePending pending;
    Reader reader(threads, plans, pending);
    auto got = reader.Classify(Context(), c.e);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // Only the key matters for an envelope without a notice, since Notify looks at nothing else
    // before dropping it.
    if (c.want.Key.empty()) {
      EXPECT_EQ(got->Key, "") << c.name;
      continue;
    }
    EXPECT_EQ(*got, c.want) << c.name;
    // Only a plan blocked on a permission reads the unfinished runs.
    EXPECT_EQ(pending.reads, 0) << c.name;
  }
}

// Covers the fallback title and the difference between a failed thread lookup, which is tolerated,
// and a failed plan read, which is not.
TEST(PushClassify, TitlesAndFailures) {
  FakeThreads threads;
  // The title is not empty, but trimming leaves nothing, so it counts as missing.
  threads.targets["t1"] = target("chat", "  \t");
  FakePlans plans;
  FakePending pending;
  Reader reader(threads, plans, pending);
  // A blank project name or a thread not found: the project id.
  for (const std::string thread : {"t1", "missing"}) {
    auto got = reader.Classify(Context(), env("permission.required", "r1", thread, R"({"request_id":"q"})"));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Title, "p1") << thread;
  }
  // A plan that cannot be read fails the classification.
  auto failed = reader.Classify(Context(), env("plan.updated", "r1", "t1", planPayload("blocked", 1)));
  // No plan is stored, so the read fails; the prefix in the message tells which of the lookups it
  // was.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read plan: plan not found");
  // Envelopes of other types look nothing up.
  auto other = reader.Classify(Context(), env("plan.updated", "r1", "t1", "not json"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Key, "");
  // The single read is the failed one above: a payload that does not decode yields no plan id to
  // look up.
  EXPECT_EQ(plans.reads, 1);
}

// Follows one blocked plan from an open permission request, where it stays silent, to the end of
// the run, where the decision is announced.
TEST(PushClassify, ABlockedPlanWaitsForItsOpenPermission) {
  FakeThreads threads;
  FakePlans plans;
  // The category "permission" makes Classify read the unfinished runs, and the detail narrows the
  // search to request q1.
  plans.plans["pl"] = plan("blocked", 5, false, "permission", R"({"request_id":"q1"})");
  FakePending pending;
  pending.events = planRun("r1", {env("permission.required", "", "t1", R"({"request_id":"q1","supported":true})")});
  Reader reader(threads, plans, pending);
  const auto blocked = env("plan.updated", "r1", "t1", planPayload("blocked", 5));
  auto got = reader.Classify(Context(), blocked);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Key, "");  // the approval notice covers it
  EXPECT_EQ(pending.reads, 1);

  // Added directly rather than through planRun, so it names its run itself. The end of r1 closes
  // q1 although the payload does not mention it.
  pending.events.push_back(env("run.completed", "r1", "t1", "{}"));
  got = reader.Classify(Context(), blocked);
  ASSERT_TRUE(got);
  // Same envelope and same plan as before: only the replayed events changed the answer from
  // silence to a notice.
  EXPECT_EQ(got->Key, "decision:pl:5");
  EXPECT_EQ(got->Data.Kind, "decision");
}

// Checks the replay on its own, with plan "pl" throughout. The cases differ in who owns the run,
// what was asked, what was resolved and which request the detail names.
TEST(PushPending, PermissionOpenTable) {
  using Events = std::vector<contract::Envelope>;
  // The default tool is not "browser", so here `supported` alone decides whether the request
  // counts.
  auto req = [](const std::string& id, bool supported, const std::string& tool = "Bash") {
    return env("permission.required", "", "t1",
               R"({"request_id":")" + id + R"(","supported":)" + (supported ? "true" : "false") +
                   R"(,"tool":")" + tool + R"("})");
  };
  auto resolved = [](const std::string& id) {
    return env("permission.resolved", "", "t1", R"({"request_id":")" + id + R"("})");
  };
  // Takes the first list by value and appends to that copy, giving two runs one after the other as
  // a store listing would.
  auto concat = [](Events a, const Events& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name, detail;
    Events events;
    bool want;
  };
  // With q1 and q2 asked and q1 resolved, {q2} is left and the plan still waits. With q9 named in
  // the detail, q1 is passed over and nothing is open. The run that was never accepted is built
  // without planRun, which would add the missing envelope.
  const std::vector<Case> cases = {
      {"nothing asked", "", planRun("r1", {}), false},
      {"a supported request", "", planRun("r1", {req("q1", true)}), true},
      {"an unsupported request", "", planRun("r1", {req("q1", false)}), false},
      {"an unsupported browser request", "", planRun("r1", {req("q1", false, "browser")}), true},
      {"resolved", "", planRun("r1", {req("q1", true), resolved("q1")}), false},
      {"one of two resolved", "", planRun("r1", {req("q1", true), req("q2", true), resolved("q1")}), true},
      {"the run ended", "", planRun("r1", {req("q1", true), env("run.failed", "", "t1", "{}")}), false},
      {"another plan's run", "", planRun("r1", {req("q1", true)}, "other"), false},
      {"a run without a role", "", planRun("r1", {req("q1", true)}, "pl", ""), false},
      {"a run never accepted", "", Events{env("permission.required", "r1", "t1", R"({"request_id":"q","supported":true})")},
       false},
      {"the detail names the open request", R"({"request_id":"q1"})", planRun("r1", {req("q1", true)}), true},
      {"the detail names another request", R"({"request_id":"q9"})", planRun("r1", {req("q1", true)}), false},
      {"the named request's run ended", R"({"request_id":"q1"})",
       planRun("r1", {req("q1", true), env("run.cancelled", "", "t1", "{}")}), false},
      {"an undecodable detail names none", "not json", planRun("r1", {req("q1", true)}), true},
      {"an undecodable payload is skipped", "",
       planRun("r1", {req("q1", true), env("permission.resolved", "", "t1", R"({"request_id":7})")}), true},
      {"open in a second run", "",
       concat(planRun("r1", {req("q1", true), resolved("q1")}), planRun("r2", {req("q2", true)})), true},
  };
  for (const auto& c : cases) EXPECT_EQ(PendingPermission("pl", c.detail, c.events), c.want) << c.name;
}

// Pins the exact keys, since repeats are recognised by comparing them as text, and the JSON that
// goes into a request.
TEST(PushNotice, TerminalAndPostNotices) {
  termattention::Item item;
  item.ID = "term1";
  item.ProjectID = "p1";
  item.State = "approval";
  // The half second must survive into the key as ".5Z"; two waits within the same second would
  // otherwise share a key.
  item.Since = timefmt::parse_rfc3339("2026-12-30T05:00:00.5Z").value();
  auto n = Terminal(item);
  EXPECT_EQ(n, (Notice{"term:term1:2026-12-30T05:00:00.5Z", "p1", Data{"approval", "p1", "", "", "", "", "term1", ""}}));
  // Any state but "approval" would do here; the notice falls back to "turn".
  item.State = "idle";
  EXPECT_EQ(Terminal(item).Data.Kind, "turn");
  EXPECT_EQ(Post("p1", "po1"), (Notice{"post:po1", "p1", Data{"post", "p1", "", "", "", "", "", "po1"}}));

  json::Writer w;
  write_json(w, Data{"done", "p1", "t1", "r1", "", "", "", ""});
  // The empty request, plan, terminal and post ids leave no members behind.
  EXPECT_EQ(w.str(), R"({"kind":"done","project_id":"p1","thread_id":"t1","run_id":"r1"})");
  json::Writer empty;
  write_json(empty, Data{});
  // The kind is written even when it is empty.
  EXPECT_EQ(empty.str(), R"({"kind":""})");
}

// ---- the notifier ----

struct NoCursor final : CursorReader {
  // Returns the stored result as it is, so a test can set either a starting cursor or an error.
  Result<std::int64_t> CurrentCursor(const Context&) override { return cursor; }
  Result<std::int64_t> cursor = 0;
};

// Send runs on the notifier's sending thread while the test polls sent(), so both take the lock,
// and sent() returns a copy.
struct RecordingSender final : Sender {
  Result<void> Send(const Context&, const Notice& n) override {
    std::lock_guard lock(mu);
    keys.push_back(n.Key);
    return {};
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mu);
    return keys;
  }
  std::mutex mu;
  std::vector<std::string> keys;
};

// Only the key differs between these notices; the rest is filler that the notifier passes on
// unread.
Notice keyed(const std::string& key) { return Notice{key, "t", Data{"done", "p", "", "", "", "", "", ""}}; }

// Uses the dropped counter as a probe. Once the queue is full, a new key raises it by one and a
// remembered key leaves it alone, which shows what the key memory holds.
TEST(PushNotifier, DedupeRingAndTheFullQueue) {
  // Never run: nothing takes from the queue.
  Notifier n(Options{});
  // Sends k0 to k64, which is 65 notices for 64 places, so only k64 is dropped.
  for (std::size_t i = 0; i < kQueueSize + 1; ++i) n.Notify(keyed("k" + std::to_string(i)));
  EXPECT_EQ(n.dropped(), 1u);
  // Returns at the key check and never reaches the full queue, so the count stays at 1.
  n.Notify(keyed("k64"));  // the dropped one's key stays remembered
  n.Notify(keyed(""));
  EXPECT_EQ(n.dropped(), 1u);

  // Up to the 2048th key everything is remembered; the 2049th forgets k0.
  for (std::size_t i = kQueueSize + 1; i < kRememberedKeys; ++i) n.Notify(keyed("k" + std::to_string(i)));
  const auto before = n.dropped();
  // Repeats do not renew a key, so k0 remains the oldest and the next to go.
  n.Notify(keyed("k0"));
  n.Notify(keyed("k1"));
  EXPECT_EQ(n.dropped(), before);
  // The 2049th different key takes slot 0, where k0 was.
  n.Notify(keyed("k2048"));
  EXPECT_EQ(n.dropped(), before + 1);
  // Has to come before k0 is sent again: k0 then takes slot 1 and pushes k1 out.
  n.Notify(keyed("k1"));  // still remembered
  EXPECT_EQ(n.dropped(), before + 1);
  n.Notify(keyed("k0"));  // forgotten: a new notice again
  EXPECT_EQ(n.dropped(), before + 2);
}

// Polls every 10 ms and gives up after 20 seconds, so a notice that never arrives fails the test
// instead of hanging it.
template <class Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The notifier over the real bus and event store.
class PushOverBus : public ::testing::Test {
 protected:
  // Creates the project and thread that append names in each envelope.
  PushOverBus() {
    db.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one')");
    db.exec("INSERT INTO threads(id, project_id, provider) VALUES ('t1', 'p1', 'claude')");
  }
  // Server envelopes of the thread, outside any run.
  contract::Envelope append(const std::string& type, const std::string& run, const std::string& payload) {
    contract::Envelope e;
    // A counter gives each envelope its own event id ("test:1", "test:2"), so envelopes with equal
    // content are still separate events.
    e.event_id = "test:" + std::to_string(++ids);
    e.run_id = run;
    e.thread_id = "t1";
    e.project_id = "p1";
    e.occurred_at = "2026-12-30T05:00:00Z";
    e.type = type;
    e.payload = payload;
    auto r = bus.Append(e);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(e);
  }

  // Each of the first four members is built from the one before it, so their order of declaration
  // matters.
  store::testing::TestDB db;
  store::eventstore::Store events{*db};
  replay::StoreLog log{events};
  replay::Buffer bus{log};
  int ids = 0;
};

// Classifies every envelope with a key of its own type and run.
Result<Notice> byType(const Context&, const contract::Envelope& e) {
  // One type fails on purpose, to show that the notifier goes on after a classification error.
  if (e.type == "boom") return fail(Error("boom"));
  return keyed(e.type + ":" + e.run_id);
}

// Runs the notifier against the real bus and checks three things at once: older events stay
// silent, a repeated key is sent once, and a failed classification does not stop the rest.
TEST_F(PushOverBus, FollowsFromTheCurrentCursorWithoutRepeats) {
  append("permission.required", "", R"({"n":0})");  // stored before start: never notified
  CursorsOf<store::eventstore::Store> cursors(events);
  auto source = BusEvents(bus);
  RecordingSender sender;
  Notifier n(Options{&cursors, source.get(), byType, &sender});
  auto [ctx, stop] = Context().with_cancel();
  // Written by the loop thread and read only after join, so it needs no lock.
  std::optional<Result<void>> ran;
  std::thread loop([&, c = ctx] { ran = n.Run(c); });
  // Run reads the starting cursor before it subscribes. Waiting for the subscriber makes sure that
  // the envelopes below come after that cursor and are not taken for old ones.
  ASSERT_TRUE(eventually([&] { return bus.subscribers() == 1; }));
  append("input.required", "", "{}");
  append("boom", "", "{}");  // a classification failure drops only that envelope
  append("run.completed", "", "{}");
  append("input.required", "", "{}");  // the same key again
  append("plan.updated", "", "{}");
  // Five envelopes give three notices: "boom" fails and the second input.required is a repeat.
  // plan.updated comes last, so a wrongly sent repeat would already be in the list ahead of it.
  ASSERT_TRUE(eventually([&] { return sender.sent().size() == 3; }));
  // The keys end in a colon because these envelopes have no run id.
  EXPECT_EQ(sender.sent(), (std::vector<std::string>{"input.required:", "run.completed:", "plan.updated:"}));
  stop();
  loop.join();
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(*ran);
}

// A source whose first subscription ends after one envelope and whose
// second hands the same envelope again in its backlog.
struct Replaying final : Subscriber {
  // The number of calls picks the step. The first gives cursor 7 and then closes, the second
  // fails, and the third hands out 7 again with 8 and stays open. Close is left unset, so Run must
  // cope without it.
  Result<Subscription> Subscribe(const Context&, std::int64_t after) override {
    std::lock_guard lock(mu);
    afters.push_back(after);
    Subscription s;
    if (afters.size() == 1) {
      s.Backlog = {env("permission.required", "r1", "t1", "{}", 7)};
    } else if (afters.size() == 2) {
      return fail(Error("bus busy"));
    } else if (afters.size() == 3) {
      s.Backlog = {env("permission.required", "r1", "t1", "{}", 7), env("run.completed", "r1", "t1", "{}", 8)};
    }
    const bool last = afters.size() >= 3;
    // Captures `last` by value, because Receive is called after Subscribe has returned.
    s.Receive = [last](contract::Envelope&, std::chrono::steady_clock::time_point deadline) {
      if (!last) return Subscription::Status::closed;
      // Waits out the deadline as a quiet bus would; returning at once would make consume spin.
      std::this_thread::sleep_until(deadline);
      return Subscription::Status::timeout;
    };
    return s;
  }
  std::vector<std::int64_t> seen() {
    std::lock_guard lock(mu);
    return afters;
  }
  std::mutex mu;
  std::vector<std::int64_t> afters;
};

// Shows that the cursor survives both a closed subscription and a failed one, and that an envelope
// delivered twice is sent once.
TEST(PushNotifier, AResubscriptionResumesAfterTheCursorReached) {
  NoCursor cursors;
  cursors.cursor = 5;
  Replaying source;
  RecordingSender sender;
  Notifier n(Options{&cursors, &source, byType, &sender});
  auto [ctx, stop] = Context().with_cancel();
  std::thread loop([&, c = ctx] { EXPECT_TRUE(n.Run(c)); });
  ASSERT_TRUE(eventually([&] { return sender.sent().size() == 2; }));
  // The failed subscription was tried again after a pause, from the cursor reached.
  EXPECT_EQ(source.seen(), (std::vector<std::int64_t>{5, 7, 7}));
  // Envelope 7 came twice with the same key, so the second was dropped and only the run's
  // completion followed. The cursors above read: 5 from the start, 7 after the first backlog, and
  // 7 again because the failure moved nothing.
  EXPECT_EQ(sender.sent(), (std::vector<std::string>{"permission.required:r1", "run.completed:r1"}));
  stop();
  loop.join();
}

// The error must come back from Run itself, with nothing started.
TEST(PushNotifier, AnUnreadableStartingCursorEndsRun) {
  NoCursor cursors;
  cursors.cursor = fail(Error("database closed"));
  Replaying source;
  RecordingSender sender;
  Notifier n(Options{&cursors, &source, byType, &sender});
  // Called on the test's own thread with a context that is never cancelled, so the test ends only
  // because Run returns by itself.
  auto r = n.Run(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database closed");
  // Without a starting cursor there is no place to subscribe from, so the source must not have
  // been asked.
  EXPECT_TRUE(source.seen().empty());
}

}  // namespace
}  // namespace morvalix::mobile::push
