#include "apps/desktop/src/shell/page_channel.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvalix::desktop::shell {
namespace {

using namespace std::chrono_literals;

TEST(Backlog, CountsWhatThePageHasNotTakenAndHoldsAtHalfTheBound) {
  struct Step {
    const char* what;
    std::vector<std::size_t> sent;
    std::vector<std::uint64_t> taken;  // the page's words, in order
    bool all_accepted;
    std::size_t events, bytes;
    bool room, full;
  };
  const Step steps[] = {
      {"nothing sent", {}, {}, true, 0, 0, true, false},
      {"below half", {10, 20, 15}, {}, true, 3, 45, true, false},
      {"half the events", {1, 1, 1, 1}, {}, true, 4, 4, false, false},
      {"half the bytes", {50}, {}, true, 1, 50, false, false},
      {"the bound of events", {1, 1, 1, 1, 1, 1, 1, 1}, {}, true, 8, 8, false, true},
      {"the bound of bytes", {60, 40}, {}, true, 2, 100, false, true},
      {"taken in part", {10, 20, 30, 40}, {2}, true, 2, 70, false, false},
      {"taken again lower", {10, 20, 30, 40}, {3, 1}, true, 1, 40, true, false},
      {"taken whole", {10, 20, 30, 40}, {4}, true, 0, 0, true, false},
      {"more taken than sent", {10, 20}, {3}, false, 2, 30, true, false},
  };
  for (const auto& s : steps) {
    Backlog b(BacklogLimits{.events = 8, .bytes = 100});
    for (auto n : s.sent) b.sent(n);
    bool accepted = true;
    for (auto t : s.taken) accepted = b.taken(t) && accepted;
    EXPECT_EQ(accepted, s.all_accepted) << s.what;
    EXPECT_EQ(b.events(), s.events) << s.what;
    EXPECT_EQ(b.bytes(), s.bytes) << s.what;
    EXPECT_EQ(b.room(), s.room) << s.what;
    EXPECT_EQ(b.full(), s.full) << s.what;
  }
}

// A channel on a page that records the deliveries posted to it, with a
// clock the test moves.
struct Fixture {
  explicit Fixture(BacklogLimits limits = {.events = 8, .bytes = 1 << 20}) {
    channel = std::make_shared<PageChannel>(
        7,
        [this](std::chrono::milliseconds delay, std::function<ChannelBatch()> s) {
          delays.push_back(delay);
          posted.push_back(std::move(s));
        },
        [this] { return alive.load(); }, limits, [this] { return std::chrono::steady_clock::time_point{} + now; });
    channel->on_room([this] { ++wakes; });
  }
  // The page's turn: the deliveries posted so far are made and taken. Their
  // JSON, and the texts beside it in `texts`.
  std::vector<std::string> deliver() {
    std::vector<std::string> out;
    for (auto& make : posted) {
      if (auto s = make(); !s.events.empty()) {
        out.push_back(std::move(s.events));
        texts.push_back(std::move(s.texts));
      }
    }
    posted.clear();
    return out;
  }
  std::vector<std::function<ChannelBatch()>> posted;
  std::vector<std::vector<std::pair<std::size_t, std::string>>> texts;
  std::vector<std::chrono::milliseconds> delays;
  std::atomic<bool> alive{true};
  std::chrono::milliseconds now{1000};
  int wakes = 0;
  std::shared_ptr<PageChannel> channel;
};

TEST(PageChannel, HoldsTheProducerUntilThePageTakesAndThenWakesIt) {
  Fixture f;
  // Events sent before the page's turn go in one delivery, in order; later
  // ones in the next.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.channel->send("{\"n\":" + std::to_string(i) + "}"));
  EXPECT_EQ(f.posted.size(), 1u);
  EXPECT_EQ(f.deliver(), std::vector<std::string>{R"([{"n":0},{"n":1},{"n":2}])"});
  EXPECT_TRUE(f.channel->send("{\"n\":3}"));
  EXPECT_EQ(f.deliver(), std::vector<std::string>{R"([{"n":3}])"});

  // Four of a bound of eight wait: the producer is held; one more that it
  // made after asking still goes.
  EXPECT_FALSE(f.channel->has_room());
  EXPECT_TRUE(f.channel->send("{}"));
  EXPECT_EQ(f.wakes, 0);
  f.channel->taken(1);
  EXPECT_EQ(f.wakes, 0) << "four still wait";
  EXPECT_FALSE(f.channel->has_room());
  f.channel->taken(2);
  EXPECT_EQ(f.wakes, 1);
  EXPECT_TRUE(f.channel->has_room());
  // Taking more while nobody waits wakes nobody.
  f.channel->taken(5);
  EXPECT_EQ(f.wakes, 1);
  // A word beyond what was sent is ignored.
  f.channel->taken(9);
  EXPECT_TRUE(f.channel->send("{}"));
  EXPECT_FALSE(f.channel->closed());
}

TEST(PageChannel, HandsUTF8TextBesideTheEventsAndOtherTextInsideThem) {
  using Texts = std::vector<std::pair<std::size_t, std::string>>;
  Fixture f;
  EXPECT_TRUE(f.channel->send(R"({"n":0})"));
  EXPECT_TRUE(f.channel->send_with_data(R"({"type":"output"})", "a<b\"\r\n", false));
  // What a GVariant string cannot hold: a byte that is not UTF-8, a NUL.
  EXPECT_TRUE(f.channel->send_with_data(R"({"type":"output"})", "x\xffy", false));
  EXPECT_TRUE(f.channel->send_with_data("{}", std::string("a\0b", 3), false));
  EXPECT_TRUE(f.channel->send_with_data(R"({"k":1})", "\xc3\xa9\xe2\x80\xa8", false));
  EXPECT_EQ(f.deliver(), std::vector<std::string>{
                             R"([{"n":0},{"type":"output"},{"type":"output","data":"x\ufffdy"},{"data":"a\u0000b"},{"k":1}])"});
  EXPECT_EQ(f.texts.at(0), (Texts{{1, "a<b\"\r\n"}, {4, "\xc3\xa9\xe2\x80\xa8"}}));
  // Places count from each delivery's first event.
  f.channel->send_with_data("{}", "z", false);
  f.channel->send_with_data("{}", "", false);
  EXPECT_EQ(f.deliver(), std::vector<std::string>{"[{},{}]"});
  EXPECT_EQ(f.texts.at(1), (Texts{{0, "z"}, {1, ""}}));
  // The texts count toward the bound's bytes.
  Fixture g(BacklogLimits{.events = 100, .bytes = 200});
  EXPECT_TRUE(g.channel->send_with_data("{}", std::string(150, 'x'), false));
  EXPECT_TRUE(g.channel->send_with_data("{}", std::string(150, 'x'), false));
  EXPECT_FALSE(g.channel->send("1"));
}

TEST(PageChannel, SpacesItsScriptsSoThatAFloodGoesInFewAndALoneEventAtOnce) {
  Fixture f;
  f.channel->send("1");
  f.deliver();
  // Soon after a delivery, the next waits the gap; what comes meanwhile joins it.
  f.now += 3ms;
  f.channel->send("2");
  f.channel->send("3");
  f.now += kChannelGap;
  EXPECT_EQ(f.deliver(), std::vector<std::string>{"[2,3]"});
  f.now += kChannelQuiet - 1ms;
  f.channel->send("4");
  f.deliver();
  f.now += kChannelQuiet;
  f.channel->send("5");
  EXPECT_EQ(f.delays, (std::vector<std::chrono::milliseconds>{0ms, kChannelGap, kChannelGap, 0ms}));
}

TEST(PageChannel, ADeliveryOnItsWayOutlivesTheViewThatSentIt) {
  Fixture f;
  f.channel->send("{\"type\":\"exit\"}");
  std::weak_ptr<PageChannel> weak = f.channel;
  f.channel.reset();
  EXPECT_FALSE(weak.expired()) << "held by the delivery on its way";
  EXPECT_EQ(f.deliver(), std::vector<std::string>{R"([{"type":"exit"}])"});
  f.posted.clear();
  EXPECT_TRUE(weak.expired());
}

TEST(PageChannel, IsCutWhenThePageIsGoneStallsOrFallsBehindTheBound) {
  {
    // A page that took nothing of a full backlog for the stall time; one
    // that takes something just before it is slow, not gone.
    Fixture f;
    for (int i = 0; i < 5; ++i) f.channel->send("{}");
    f.now += kChannelStall - 1ms;
    EXPECT_FALSE(f.channel->has_room());
    f.channel->taken(1);
    f.now += kChannelStall - 1ms;
    EXPECT_FALSE(f.channel->has_room());
    EXPECT_FALSE(f.channel->closed());
    f.now += 1ms;
    // Room, so that the producer goes on and learns from send.
    EXPECT_TRUE(f.channel->has_room());
    EXPECT_TRUE(f.channel->closed());
    EXPECT_FALSE(f.channel->send("{}"));
    EXPECT_EQ(f.wakes, 1);
  }
  {
    // An idle page with little waiting is never cut.
    Fixture f;
    f.channel->send("{}");
    f.now += kChannelStall * 10;
    EXPECT_TRUE(f.channel->has_room());
    EXPECT_FALSE(f.channel->closed());
  }
  {
    Fixture f;
    f.channel->send("{}");
    f.alive = false;
    EXPECT_TRUE(f.channel->has_room());
    EXPECT_TRUE(f.channel->closed());
    EXPECT_FALSE(f.channel->send("{}"));
    f.alive = true;
    EXPECT_FALSE(f.channel->send("{}")) << "closed for good";
    EXPECT_EQ(f.deliver().size(), 1u);
  }
  {
    // A producer that does not wait: the bound is kept, in events and in bytes.
    Fixture f;
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(f.channel->send("{}"));
    EXPECT_FALSE(f.channel->send("{}"));
    EXPECT_EQ(f.deliver().at(0), "[{},{},{},{},{},{},{},{}]");
    Fixture g(BacklogLimits{.events = 100, .bytes = 200});
    const std::string big(150, 'x');
    EXPECT_TRUE(g.channel->send("\"" + big + "\""));
    EXPECT_TRUE(g.channel->send("\"" + big + "\""));
    EXPECT_FALSE(g.channel->send("1"));
  }
  {
    // The page closed it: the waiting producer wakes to find it closed.
    Fixture f;
    for (int i = 0; i < 5; ++i) f.channel->send("{}");
    EXPECT_FALSE(f.channel->has_room());
    f.channel->close_by_page();
    EXPECT_EQ(f.wakes, 1);
    EXPECT_TRUE(f.channel->has_room());
    EXPECT_FALSE(f.channel->send("{}"));
  }
}

TEST(PageChannels, OneNumberOfOnePageIsOneChannelUntilTheNextDocument) {
  PageChannels all;
  int made = 0;
  auto make = [&] {
    ++made;
    return std::make_shared<PageChannel>(3, [](std::chrono::milliseconds, std::function<ChannelBatch()>) {},
                                         [] { return true; });
  };
  auto a = all.open(1, 3, make);
  EXPECT_EQ(all.open(1, 3, make), a);
  EXPECT_EQ(made, 1);
  auto other = all.open(1, 4, make);
  EXPECT_NE(other, a);
  EXPECT_EQ(all.find(1, 3), a);
  EXPECT_EQ(all.find(2, 3), nullptr) << "another document's channel of the same number";
  // A closed channel's number gets a fresh channel.
  a->close_by_page();
  auto again = all.open(1, 3, make);
  EXPECT_NE(again, a);
  all.drop_before(2);
  EXPECT_EQ(all.find(1, 4), nullptr);
  auto next = all.open(2, 3, make);
  EXPECT_EQ(all.find(2, 3), next);
  next.reset();
  EXPECT_EQ(all.find(2, 3), nullptr) << "nobody holds it any more";
}

}  // namespace
}  // namespace morvalix::desktop::shell
