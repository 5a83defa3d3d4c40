/*
 * Tests the guest registry, the open path and the outgoing queue, against a real browser engine
 * wherever a guest is opened. The fixture's open() registers guests in the registry, and what
 * happens to them reaches the peer as records. Tests read these back through events(), which
 * empties the queue, so each count covers only what came since the previous read. Several tests
 * call it just to discard earlier records before the step under test.
 */
#include "apps/desktop/src/native_browser/native_browser.h"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/src/native_browser/policy/policy.h"
#include "apps/desktop/src/native_browser/test_support.h"
#include "tests/support/process.h"

namespace morvalix::desktop::native_browser {
namespace {

using test::eventually;
using test::within;

// The events the peer holds, in order.
std::vector<nativehost::Event> events(const Peer& p) {
  std::vector<nativehost::Event> out;
  // Taking removes the record, and records that are not events are dropped here too, so a second
  // call sees only newer ones.
  while (auto r = p.take()) {
    if (auto* e = std::get_if<nativehost::Event>(&*r)) out.push_back(*e);
  }
  return out;
}

int closed_reports(const std::vector<nativehost::Event>& evs, const std::string& id) {
  int n = 0;
  // The comparison adds 0 or 1: two closings of ng_a and one of ng_b give 2 for ng_a.
  for (const auto& e : evs) n += e.guest_id == id && e.method == "Native.closed";
  return n;
}

TEST(NativePeer, FullQueueDropsTheRecordAndEndsTheSession) {
  Peer p;
  // Exactly kQueueSize records fit. The one sent after them is refused, which closes the peer but
  // leaves the queued ones readable.
  for (std::size_t i = 0; i < kQueueSize; ++i) p.send(nativehost::Event{"ng_a", "E", std::to_string(i)});
  EXPECT_FALSE(p.closed());
  // Queued records do not count as a wake; closing does.
  EXPECT_FALSE(p.wait_wake(0ms));
  p.send(nativehost::Event{"ng_a", "E", "lost"});
  EXPECT_TRUE(p.closed());
  // The wake given before anyone waited ends the next wait at once.
  EXPECT_TRUE(p.wait_wake(0ms));
  auto evs = events(p);
  ASSERT_EQ(evs.size(), kQueueSize);
  EXPECT_EQ(evs.back().params, std::to_string(kQueueSize - 1));

  Peer gone;
  // A copy shares its state with the original, so a send through one closes both once the receiver
  // is gone.
  Peer copy = gone;
  gone.drop_receiver();
  copy.send(nativehost::Event{"ng_a", "E", "{}"});
  EXPECT_TRUE(gone.closed());
}

using NativeGuests = test::GuestTest;

TEST_F(NativeGuests, OpenIsReadyOnceAndTheSameIdIsReusedOnlyByItsProject) {
  auto a = open("ng_a", "p1");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, (json::Value{{"native_guest", "ng_a"}}));
  auto g = registry.get("ng_a");
  ASSERT_TRUE(g);
  EXPECT_NE((*g)->native_handle.load(), 0u);
  EXPECT_TRUE((*g)->live());
  // The target is kept to show that a second open returns the same page rather than a new one in
  // its place.
  const auto target = (*g)->page->target();

  auto again = open("ng_a", "p1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (json::Value{{"native_guest", "ng_a"}}));
  EXPECT_EQ((*registry.get("ng_a"))->page->target(), target);
  EXPECT_EQ(views->views(), 1u);
  auto other = open("ng_a", "p2");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrNotOwner));
  // This read also empties the queue, so the count after the two closings starts from nothing.
  EXPECT_EQ(closed_reports(events(peer), "ng_a"), 0);

  // Closing twice reports once, and the id can be opened afresh.
  registry.close("ng_a");
  registry.close("ng_a");
  EXPECT_EQ(closed_reports(events(peer), "ng_a"), 1);
  EXPECT_FALSE((*g)->live());
  EXPECT_TRUE(registry.get("ng_a").error().is(ErrNotFound));
  EXPECT_EQ(views->views(), 0u);
  // Closing ended p1's ownership, so p2 may now take the id it was refused above.
  EXPECT_TRUE(open("ng_a", "p2"));
}

TEST_F(NativeGuests, RegistryRefusalsCloseWhatWasMadeAndReportNothing) {
  auto first = open("ng_first", "p1");
  ASSERT_TRUE(first) << first.error().message();
  auto shared_page = (*registry.get("ng_first"))->page;
  // The count starts at 1 because ng_first already holds a place. The fillers share its page, so
  // filling the registry opens no further pages.
  for (std::size_t i = 1; i < kMaxGuests; ++i) {
    auto g = std::make_shared<Guest>("ng_fill" + std::to_string(i), "p1", shared_page, views, peer);
    ASSERT_TRUE(registry.insert(g));
  }
  // Full registry and duplicate id both apply here; the expected answer is the limit.
  EXPECT_TRUE(registry.insert(std::make_shared<Guest>("ng_first", "p1", shared_page, views, peer))
                  .error()
                  .is(ErrLimit));
  (void)events(peer);
  auto over = open("ng_65", "p1");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrLimit));
  EXPECT_TRUE(events(peer).empty());
  EXPECT_FALSE(views->attached("ng_65"));
  EXPECT_EQ(registry.all().size(), kMaxGuests);

  // With room left, the duplicate id is what refuses the second insert, and the error differs.
  Registry fresh;
  auto g = std::make_shared<Guest>("ng_x", "p1", shared_page, views, peer);
  ASSERT_TRUE(fresh.insert(g));
  EXPECT_TRUE(fresh.insert(g).error().is(ErrProtocol));
}

TEST_F(NativeGuests, AnOpenThatFailsAfterRegisteringIsRemovedAndReported) {
  // While held, the open cannot finish and times out after the guest was registered, so its
  // removal has to be reported as a closing.
  views->hold(true);
  auto r = open("ng_held", "p1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrTimeout)) << r.error().message();
  EXPECT_TRUE(registry.get("ng_held").error().is(ErrNotFound));
  EXPECT_EQ(closed_reports(events(peer), "ng_held"), 1);
  views->hold(false);

  views->window_ = false;
  EXPECT_TRUE(open("ng_w", "p1").error().is(ErrWindowMissing));
}

TEST_F(NativeGuests, CrashesAndOversizedEventsEndWhatTheyShould) {
  ASSERT_TRUE(open("ng_a", "p1"));
  ASSERT_TRUE(open("ng_b", "p1"));
  auto a = *registry.get("ng_a");
  auto b = *registry.get("ng_b");
  (void)events(peer);

  (void)a->page->engine_call(within(5s), "Page.crash");
  // Each poll drains the peer, so events are gathered here; otherwise a closing seen in one poll
  // would be lost to the next.
  std::vector<nativehost::Event> seen;
  EXPECT_TRUE(eventually([&] {
    for (auto& e : events(peer)) seen.push_back(e);
    return closed_reports(seen, "ng_a") >= 1;
  }));
  EXPECT_TRUE(eventually([&] { return !a->live(); }));
  EXPECT_TRUE(a->live().error().is(ErrDisconnected));
  for (const auto& e : seen) EXPECT_NE(e.method, "Inspector.targetCrashed");
  // The crashed guest stays registered until it is closed.
  EXPECT_TRUE(registry.get("ng_a"));

  // A console line of 9 MiB cannot be forwarded: the session ends.
  ASSERT_TRUE(b->page->call(within(10s), "Runtime.enable"));
  EXPECT_FALSE(peer.closed());
  (void)b->page->call(within(20s), "Runtime.evaluate", {{"expression", "console.log('x'.repeat(9 * 1024 * 1024)); 1"}});
  EXPECT_TRUE(eventually([&] { return peer.closed(); }, 10s));
}

TEST_F(NativeGuests, AKilledBrowserClosesEachOfItsGuests) {
  ASSERT_TRUE(open("ng_a", "p1"));
  ASSERT_TRUE(open("ng_b", "p1"));
  ASSERT_TRUE(open("ng_c", "p2"));
  // ng_a and ng_b belong to p1 and ng_c to p2. Killing p1's process must therefore end the first
  // two and leave the third live.
  const pid_t p1 = engine->pid("p1");
  ASSERT_GT(p1, 0);
  (void)events(peer);
  ASSERT_EQ(::kill(p1, SIGKILL), 0);
  std::vector<nativehost::Event> seen;
  EXPECT_TRUE(eventually([&] {
    for (auto& e : events(peer)) seen.push_back(e);
    return closed_reports(seen, "ng_a") >= 1 && closed_reports(seen, "ng_b") >= 1;
  }));
  EXPECT_EQ(closed_reports(seen, "ng_c"), 0);
  EXPECT_TRUE((*registry.get("ng_c"))->live());
  // Guests whose browser died keep their ids until closed, so both are closed before ng_a is
  // opened again in a new process.
  registry.close("ng_a");
  registry.close("ng_b");
  auto again = open("ng_a", "p1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(engine->pid("p1"), p1);
}

}  // namespace
}  // namespace morvalix::desktop::native_browser
