/*
 * Tests the feed service on a test database, with the event bus and the sources of work replaced
 * by fakes. The fixture writes origin rows straight into chat_activity and keeps the state of each
 * source object in a map that the resolvers read. List, Clear, Record and Observe then run on the
 * test thread, and the recording publisher shows which threads were notified, in order. The last
 * test builds a service of its own and runs the watch thread over a source that drops and refuses
 * subscriptions, so shared data needs locks there.
 */
#include "server/internal/activity/activity.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/log/log.h"

#include "server/internal/activity/chat_origins.h"
#include "server/internal/store/chatstore/store.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::activity {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 literal.
timefmt::Time at(const char* text) { return *timefmt::parse_rfc3339(text); }

// Keeps what it is given and returns the envelope unchanged, without assigning a cursor.
class RecordingPublisher : public Publisher {
 public:
  Result<contract::Envelope> Append(const contract::Envelope& env) override {
    if (fail_next) {
      fail_next = false;
      return fail("bus closed");
    }
    std::lock_guard l(mu);
    sent.push_back(env);
    return env;
  }
  std::vector<std::string> threads() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& e : sent) out.push_back(e.thread_id);
    return out;
  }
  std::mutex mu;  // the watch thread publishes while the test reads
  std::vector<contract::Envelope> sent;
  // Makes one Append fail and then resets itself. Append reads it outside mu, so set it only in
  // tests that publish from the test thread alone.
  bool fail_next = false;
};

// Projects p1 (chat threads c1, c2) and p2 (c9); resolvers report whatever
// the test put into `states` for a ref, ErrGone for a ref it did not.
class ActivityFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one'), ('p2', 'two')");
    for (auto [id, project] : {std::pair{"c1", "p1"}, {"c2", "p1"}, {"c9", "p2"}}) {
      db.exec("INSERT INTO threads(id, project_id, provider) VALUES ($1, $2, 'claude')", {id, project});
    }
    Options o;
    o.Store = NewChatOrigins(*db);
    o.Publisher = publisher;
    // Reads the member at each call, so a test can move the clock after the service is built.
    o.Now = [this] { return now; };
    for (const char* kind : {"team", "staff", "test", "design", "job"}) {
      // The lookup goes by ref alone: two origins of different kinds with the same ref would share
      // one state.
      o.Resolvers[kind] = [this](const Context&, const Record& r) -> Result<State> {
        auto it = states.find(r.Ref);
        if (it == states.end()) return fail(ErrGone);
        // Stands for a source that cannot be read. Unlike ErrGone, which just drops the item, this
        // error has to reach the caller of List.
        if (it->second.Status == "boom") return fail("source unavailable");
        return it->second;
      };
    }
    svc = Service::New(std::move(o));
  }
  // Stores an origin created at `created` without going through the feed.
  void origin(const std::string& thread, const std::string& kind, const std::string& ref, const char* created) {
    // The project comes from the thread's own row, so the two always agree; for an unknown thread
    // the SELECT yields nothing and no row is stored.
    db.exec("INSERT INTO chat_activity(thread_id, project_id, kind, ref, created_at) "
            "SELECT id, project_id, $2, $3, $4 FROM threads WHERE id = $1",
            {thread, kind, ref, created});
  }
  // A failed listing is reported as a test failure and gives an empty list, so the caller never
  // reads a missing value.
  std::vector<std::string> refs(const Result<List>& l) {
    EXPECT_TRUE(l) << l.error().message();
    std::vector<std::string> out;
    if (l) {
      for (const auto& it : l->Items) out.push_back(it.Ref);
    }
    return out;
  }

  TestDB db;
  std::shared_ptr<RecordingPublisher> publisher = std::make_shared<RecordingPublisher>();
  std::map<std::string, State> states;
  timefmt::Time now = at("2026-12-17T12:00:00Z");
  // Declared last so that it is destroyed first: its resolvers and clock point into this fixture,
  // and its store works on db.
  std::unique_ptr<Service> svc;
};

// An empty feed must be written as an empty array, not null. An unknown scope and an unknown
// thread give different errors, which callers can tell apart.
TEST_F(ActivityFeed, FreshThreadListsNothingAndScopesAreChecked) {
  auto l = svc->List(kCtx, "c1", "thread");
  ASSERT_TRUE(l);
  json::Writer w;
  write_json(w, *l);
  EXPECT_EQ(w.str(), R"({"items":[],"project_count":0})");
  EXPECT_TRUE(svc->List(kCtx, "c1", "all").error().is(ErrScope));
  EXPECT_TRUE(svc->List(kCtx, "nope", "thread").error().is(store::ErrThreadNotFound));
  EXPECT_TRUE(svc->Clear(kCtx, "nope").error().is(store::ErrThreadNotFound));
}

TEST_F(ActivityFeed, FinishedItemsStayAnHourAndScopeSelectsThreads) {
  origin("c1", "job", "done59", "2026-12-17T10:00:00.000000Z");
  origin("c1", "job", "done61", "2026-12-17T10:00:01.000000Z");
  origin("c1", "design", "running", "2026-12-17T10:00:02.000000Z");
  origin("c2", "staff", "other", "2026-12-17T10:00:03.000000Z");
  origin("c1", "design", "gone", "2026-12-17T10:00:04.000000Z");
  origin("c1", "design", "nokind-yet", "2026-12-17T10:00:05.000000Z");
  db.exec("UPDATE chat_activity SET kind = 'unknown' WHERE ref = 'nokind-yet'");
  // The two jobs sit on either side of kFinishedVisible: at 59 minutes the item is still listed,
  // at 61 it is not. What counts is the last update, not the start, which is about two hours back
  // for both.
  states["done59"] = {"a", "done", std::nullopt, std::nullopt, now - std::chrono::minutes(59)};
  states["done61"] = {"b", "done", std::nullopt, std::nullopt, now - std::chrono::minutes(61)};
  states["running"] = {"c", "run", json::Value{{"stage", "running"}}, Progress{1, 2}, {}};
  states["other"] = {"d", "err", std::nullopt, std::nullopt, now};

  auto thread = svc->List(kCtx, "c1", "");
  EXPECT_TRUE(thread.error().is(ErrScope)) << "the route maps an empty scope to thread";
  thread = svc->List(kCtx, "c1", "thread");
  // Newest start comes first: running started at 10:00:02, done59 at 10:00:00, although done59 was
  // updated later. The row whose source is gone and the row of a kind without a resolver are left
  // out and do not fail the listing.
  EXPECT_EQ(refs(thread), (std::vector<std::string>{"running", "done59"}));
  // The count covers the whole project even when the scope is one thread: running and done59 of c1
  // plus other of c2.
  EXPECT_EQ(thread->ProjectCount, 3);
  // A zero update time falls back to the origin's start.
  EXPECT_EQ(timefmt::utc_micro(thread->Items[0].UpdatedAt), "2026-12-17T10:00:02.000000Z");
  EXPECT_EQ(refs(svc->List(kCtx, "c1", "project")), (std::vector<std::string>{"other", "running", "done59"}));

  // Clearing hides the finished item at once and leaves the running one.
  ASSERT_TRUE(svc->Clear(kCtx, "c1"));
  EXPECT_EQ(refs(svc->List(kCtx, "c1", "thread")), std::vector<std::string>{"running"});
  // Only Clear has published; the listings before and after it send nothing.
  ASSERT_EQ(publisher->sent.size(), 1u);
  EXPECT_EQ(publisher->sent[0].type, "activity.changed");
  EXPECT_EQ(publisher->sent[0].payload, R"({"project_id":"p1","thread_id":"c1"})");
  EXPECT_EQ(publisher->sent[0].event_id.size(), std::string("activity:").size() + 26);
  EXPECT_EQ(publisher->sent[0].occurred_at, "2026-12-17T12:00:00Z");
}

// One unreadable source fails the whole listing instead of leaving a gap. Clear fails too, since
// it has to resolve the items to learn which are finished.
TEST_F(ActivityFeed, ResolverFailuresFailTheListingWithTheKind) {
  origin("c1", "job", "j", "2026-12-17T10:00:00.000000Z");
  states["j"] = {"", "boom", std::nullopt, std::nullopt, {}};
  auto l = svc->List(kCtx, "c1", "thread");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "activity resolve job: source unavailable");
  EXPECT_FALSE(svc->Clear(kCtx, "c1"));
}

TEST_F(ActivityFeed, ClearWithNothingFinishedStillNotifiesOnce) {
  origin("c1", "job", "j", "2026-12-17T10:00:00.000000Z");
  // A status that waits for an answer is not a finished one, so the item must survive Clear.
  states["j"] = {"", "ask", std::nullopt, std::nullopt, {}};
  ASSERT_TRUE(svc->Clear(kCtx, "c1"));
  EXPECT_EQ(publisher->threads(), std::vector<std::string>{"c1"});
  EXPECT_EQ(refs(svc->List(kCtx, "c1", "thread")), std::vector<std::string>{"j"});
}

TEST_F(ActivityFeed, RecordStoresOnceAndNotifiesEachTime) {
  // No resolver is registered for this kind. The call must fail before it stores or publishes, as
  // the row count and the thread list below confirm.
  EXPECT_TRUE(svc->Record(kCtx, {"c1", "p1", "video", "v", {}}).error().is(ErrKind));
  ASSERT_TRUE(svc->Record(kCtx, {"c1", "p1", "design", "d", {}}));
  ASSERT_TRUE(svc->Record(kCtx, {"c1", "p1", "design", "d", {}}));
  EXPECT_EQ(db.count("SELECT count(*) FROM chat_activity"), 1);
  EXPECT_EQ(publisher->threads(), (std::vector<std::string>{"c1", "c1"}));

  // Thread c9 belongs to p2, so an origin naming p1 is refused. The message gains a prefix, yet
  // the error still matches the store's sentinel.
  auto wrong = svc->Record(kCtx, {"c9", "p1", "design", "d", {}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "activity record: activity_origin_invalid");
  EXPECT_TRUE(wrong.error().is(store::chatstore::ErrOriginInvalid));

  // A failed publish is reported, but the row stays.
  publisher->fail_next = true;
  // The row is written before the notification goes out, so a caller that sees this error must not
  // conclude that nothing was stored.
  EXPECT_FALSE(svc->Record(kCtx, {"c2", "p1", "job", "j", {}}));
  EXPECT_EQ(db.count("SELECT count(*) FROM chat_activity WHERE ref = 'j'"), 1);
}

// Sets only the fields Observe is tested with here; the payload is raw JSON text, so a case can
// pass a malformed shape.
contract::Envelope event(std::string type, std::string payload, std::string project = "p1") {
  contract::Envelope e;
  e.type = std::move(type);
  e.payload = std::move(payload);
  e.project_id = std::move(project);
  return e;
}

TEST_F(ActivityFeed, ObserveNotifiesTheThreadsThatStartedTheWork) {
  origin("c1", "design", "d", "2026-12-17T10:00:00.000000Z");
  origin("c2", "design", "d", "2026-12-17T10:00:00.000000Z");
  // Plan pl has no chat_activity row. Its own thread pt is an agent thread started from c2, and
  // that source thread is the one to notify.
  db.exec("INSERT INTO threads(id, project_id, provider, source_thread_id, kind) VALUES ('pt', 'p1', 'x', 'c2', "
          "'agent')");
  db.exec("INSERT INTO agent_plans(id, thread_id, project_id, status, team_snapshot) VALUES ('pl', 'pt', 'p1', "
          "'working', '{}')");
  struct Case {
    std::string name;
    contract::Envelope env;
    std::vector<std::string> want;
    bool fails = false;
  };
  // An event that concerns nobody (missing plan, no origins, other type, empty ref) succeeds
  // silently, while a payload of the wrong shape is an error. For a flow run the event itself
  // names the starting thread, so Observe first records the origin; c9 fails there because the
  // event's project is p1.
  const Case cases[] = {
      {"design with two origins", event("design.changed", R"({"id":"d"})"), {"c1", "c2"}},
      {"plan without a row goes to its source thread", event("plan.updated", R"({"plan_id":"pl"})"), {"c2"}},
      {"missing plan", event("plan.updated", R"({"plan_id":"gone"})"), {}},
      {"job without origins", event("job.updated", R"({"job":{"id":"j"}})"), {}},
      {"other type", event("run.completed", R"({"id":"d"})"), {}},
      {"empty ref", event("design.changed", R"({"id":""})"), {}},
      {"payload not an object", event("design.changed", R"([1])"), {}, true},
      {"job member of the wrong type", event("job.updated", R"({"job":"j"})"), {}, true},
      {"flow run started by a thread of another project",
       event("flows.run_changed", R"({"run_id":"f","initiator":{"kind":"thread","thread_id":"c9"}})"),
       {},
       true},
      {"flow run started by a thread", event("flows.run_changed",
                                             R"({"run_id":"f","initiator":{"kind":"thread","thread_id":"c1"}})"),
       {"c1"}},
  };
  for (const auto& c : cases) {
    publisher->sent.clear();
    auto r = svc->Observe(kCtx, c.env);
    EXPECT_EQ(!r, c.fails) << c.name << (r ? "" : ": " + r.error().message());
    EXPECT_EQ(publisher->threads(), c.want) << c.name;
  }
  // The single row is c1's. Both flow run cases use ref f, so a row stored for c9 would make the
  // count 2.
  EXPECT_EQ(db.count("SELECT count(*) FROM chat_activity WHERE kind = 'test' AND ref = 'f'"), 1);
}


// The first subscription is dropped at once; the next `failures` attempts
// fail; then the bus answers with a backlog.
class FlakySource : public EventSource {
 public:
  explicit FlakySource(int failures) : failures_(failures) {}
  Result<Subscription> Subscribe(const Context&, std::int64_t after) override {
    std::lock_guard l(mu_);
    // Notes the cursor of every attempt, refused ones included, so the test can check where each
    // one resumes.
    afters.push_back(after);
    Subscription s;
    if (afters.size() == 1) {
      contract::Envelope seen;
      seen.type = "something.else";
      // The type interests no thread, but the feed must still remember cursor 41 and resume from
      // it.
      seen.server_cursor = 41;
      s.Backlog = {seen};
      s.Receive = [](contract::Envelope&, std::stop_token, std::chrono::steady_clock::time_point) {
        return Subscription::Status::closed;
      };
      return s;
    }
    // With 3 failures the counter is tested as 3, 2 and 1, which fail, and then as 0, which lets
    // the fifth Subscribe succeed.
    if (failures_-- > 0) return fail("bus unavailable");
    s.Backlog = {event("design.changed", R"({"id":"d"})")};
    s.Receive = [](contract::Envelope&, std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
      // Sleeps at most 5 ms, so the watch loop neither spins nor waits out its full deadline
      // before a stop is noticed.
      std::this_thread::sleep_until(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)));
      return stop.stop_requested() ? Subscription::Status::stopped : Subscription::Status::timeout;
    };
    return s;
  }
  std::mutex mu_;
  std::vector<std::int64_t> afters;

 private:
  int failures_;
};

TEST_F(ActivityFeed, ResubscribingKeepsTryingAndLogsEachFailure) {
  origin("c1", "design", "d", "2026-12-17T10:00:00.000000Z");
  std::mutex log_mu;
  std::vector<std::string> lines;
  // The sink refers to locals of this test and is called from the watch thread, hence the lock.
  log::set_sink([&](std::string_view line) {
    std::lock_guard l(log_mu);
    lines.emplace_back(line);
  });
  Options o;
  o.Store = NewChatOrigins(*db);
  o.Publisher = publisher;
  o.Resolvers["design"] = [](const Context&, const Record&) -> Result<State> { return State{}; };
  // Short delays keep the three refused attempts down to milliseconds; the defaults begin at 100
  // ms.
  o.ResubscribeFirst = std::chrono::milliseconds(1);
  o.ResubscribeMax = std::chrono::milliseconds(4);
  auto feed = Service::New(std::move(o));
  auto source = std::make_shared<FlakySource>(3);
  ASSERT_TRUE(feed->Watch(kCtx, source));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (publisher->threads().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Stop joins the watch thread first; after that the sink can be removed and afters and lines
  // read without their locks.
  feed->Stop();
  log::set_sink(nullptr);
  EXPECT_EQ(publisher->threads(), std::vector<std::string>{"c1"});
  // Every try resumes after the last cursor seen, not from the start.
  EXPECT_EQ(source->afters, (std::vector<std::int64_t>{0, 41, 41, 41, 41}));
  int failed = 0;
  for (const auto& l : lines) failed += l.find("activity_subscription_failed") != std::string::npos;
  // One log line for each refused attempt; the dropped first subscription does not count as a
  // failure.
  EXPECT_EQ(failed, 3);
}

}  // namespace
}  // namespace morvalix::activity
