/*
 * Runs the feed's watch thread over the real event bus and its stored event log, to check where
 * the feed starts, that a dropped subscription loses and repeats nothing, and that the end of the
 * context frees the subscription. The test thread appends design.changed events; the watch thread
 * looks up their origins and publishes activity.changed to the same bus, where the tests count the
 * stored rows. A gate in front of the origin lookup lets a test stop the watch thread at a known
 * point.
 */
#include "server/internal/activity/bus/bus.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/ids/ids.h"
#include "server/internal/activity/chat_origins.h"
#include "server/internal/replay/log.h"
#include "server/internal/store/eventstore/store.h"
#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::activity::bus {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

// The chat store with a gate in front of Origins, so a test can hold the
// watch thread while the bus fills its queue.
class GatedOrigins : public OriginStore {
 public:
  explicit GatedOrigins(std::shared_ptr<OriginStore> inner) : inner_(std::move(inner)) {}
  // Takes effect at the next Origins call; a lookup already past the gate goes on.
  void hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // True only while a lookup is blocked at the gate, so a test can be sure the watch thread has
  // taken an event and will take no more.
  bool waiting() {
    std::lock_guard l(mu_);
    return waiting_;
  }

  Result<std::vector<activity::Record>> Origins(const Context& ctx, const Key& key) override {
    {
      std::unique_lock l(mu_);
      waiting_ = held_;
      // This wait heeds neither the context nor a stop request; only release ends it.
      cv_.wait(l, [&] { return !held_; });
      waiting_ = false;
    }
    // The real lookup runs after the lock is dropped, so hold, release and waiting never block on
    // the database.
    return inner_->Origins(ctx, key);
  }
  Result<std::vector<activity::Record>> Native(const Context& ctx, const std::string& p) override {
    return inner_->Native(ctx, p);
  }
  Result<activity::Record> PlanOrigin(const Context& ctx, const std::string& id) override {
    return inner_->PlanOrigin(ctx, id);
  }
  bool IsMissing(const Error& e) const override { return inner_->IsMissing(e); }
  Result<std::int64_t> Cursor(const Context& ctx) override { return inner_->Cursor(ctx); }
  Result<void> Record(const Context& ctx, const activity::Record& r) override { return inner_->Record(ctx, r); }
  Result<std::string> Project(const Context& ctx, const std::string& t) override { return inner_->Project(ctx, t); }
  Result<std::vector<activity::Record>> List(const Context& ctx, const std::string& p) override {
    return inner_->List(ctx, p);
  }
  Result<void> Clear(const Context& ctx, const std::string& t, const std::vector<activity::Record>& r) override {
    return inner_->Clear(ctx, t, r);
  }

 private:
  std::shared_ptr<OriginStore> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool waiting_ = false;
};

class ActivityWatchOverBus : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one')");
    db.exec("INSERT INTO threads(id, project_id, provider) VALUES ('c1', 'p1', 'claude')");
    db.exec("INSERT INTO chat_activity(thread_id, project_id, kind, ref) VALUES ('c1', 'p1', 'design', 'd')");
    Options o;
    o.Store = origins;
    o.Publisher = NewPublisher(bus);
    o.Resolvers["design"] = [](const Context&, const Record&) -> Result<State> { return State{}; };
    svc = Service::New(std::move(o));
  }
  void TearDown() override {
    // The gate must open first: Stop waits for the watch thread, which would never return from a
    // held Origins call.
    origins->release();
    svc->Stop();
  }
  void design_changed() {
    contract::Envelope e;
    // A new id for every call keeps the events distinct although their contents are the same.
    e.event_id = "design:" + ids::newID();
    e.project_id = "p1";
    e.occurred_at = "2026-12-17T12:00:00Z";
    e.type = "design.changed";
    e.payload = R"({"id":"d"})";
    auto r = bus.Append(e);
    // A failed assertion leaves only this helper; the calling test runs on.
    ASSERT_TRUE(r) << r.error().message();
  }
  // The feed publishes to the bus it follows, so its own notifications come back to it. The exact
  // counts below hold only because activity.changed triggers no further notification.
  std::int64_t notified() { return db.count("SELECT count(*) FROM events WHERE type = 'activity.changed'"); }
  // Waits for the watch thread (a real thread; no timer is involved).
  template <class Pred>
  bool eventually(Pred pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  TestDB db;
  store::eventstore::Store events{*db};
  replay::StoreLog log{events};
  replay::Buffer bus{log};
  std::shared_ptr<GatedOrigins> origins = std::make_shared<GatedOrigins>(NewChatOrigins(*db));
  // The order of these members matters: each layer refers to the one above it, and svc, destroyed
  // first, holds a publisher that refers to bus.
  std::unique_ptr<Service> svc;
};

TEST_F(ActivityWatchOverBus, FollowsFromTheCurrentCursorOnly) {
  design_changed();  // stored before the feed starts: not replayed
  ASSERT_TRUE(svc->Watch(kCtx, NewEventSource(bus)));
  design_changed();
  ASSERT_TRUE(eventually([&] { return notified() == 1; }));
  auto payload = db.text("SELECT envelope ->> '$.payload' FROM events WHERE type = 'activity.changed'");
  EXPECT_EQ(payload, R"({"project_id":"p1","thread_id":"c1"})");
}

TEST_F(ActivityWatchOverBus, ADroppedSubscriptionLosesNothing) {
  ASSERT_TRUE(svc->Watch(kCtx, NewEventSource(bus)));
  // Watch makes its first subscription before it returns, so no waiting is needed here.
  ASSERT_EQ(bus.subscribers(), 1u);
  origins->hold();
  design_changed();
  // Filling the queue before the watch thread is blocked would let it drain events meanwhile, and
  // the overflow would not be certain.
  ASSERT_TRUE(eventually([&] { return origins->waiting(); }));
  // The held feed cannot keep up: its queue overflows and the bus drops it.
  const int overflow = static_cast<int>(replay::kQueueCapacity) + 20;
  for (int i = 0; i < overflow; ++i) design_changed();
  // Holds without waiting because the bus drops a full subscriber during Append itself.
  ASSERT_EQ(bus.subscribers(), 0u);
  // Stored while the feed has no subscription at all.
  for (int i = 0; i < 10; ++i) design_changed();
  origins->release();
  // One event held at the gate, the overflowing batch and the ten stored afterwards: with a
  // capacity of Q that is 1 + (Q + 20) + 10 = Q + 31.
  const std::int64_t want = 1 + overflow + 10;
  // Waiting for at least the wanted number ends the wait on a surplus too; the exact comparison at
  // the end then reports events handled twice.
  ASSERT_TRUE(eventually([&] { return notified() >= want; })) << notified();
  EXPECT_TRUE(eventually([&] { return bus.subscribers() == 1u; }));
  EXPECT_EQ(notified(), want);
}

TEST_F(ActivityWatchOverBus, StopsWhenTheContextEnds) {
  auto [ctx, cancel] = kCtx.with_cancel();
  ASSERT_TRUE(svc->Watch(ctx, NewEventSource(bus)));
  cancel();
  // Stop has not been called yet, so the cancelled context alone must end the subscription.
  // TearDown still calls Stop afterwards, on a watch that is already ending.
  EXPECT_TRUE(eventually([&] { return bus.subscribers() == 0u; }));
}

}  // namespace
}  // namespace morvalix::activity::bus
