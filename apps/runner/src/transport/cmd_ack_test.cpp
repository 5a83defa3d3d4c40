/*
 * Checks which commands count as valid, when a remembered cid is forgotten, and how receipts queue
 * behind a full outbox. The first two need no event loop. The last one runs on a real context:
 * replies are spawned as tasks of their own, and the test then reads and acknowledges the outbox
 * until all have come through.
 */
#include "apps/runner/src/transport/cmd_ack.h"

#include <gtest/gtest.h>

#include <set>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/outbox.h"

namespace morvalix::runner::transport {
namespace {

namespace asio = boost::asio;
using contract::Status;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

TEST(Receipts, ValidTable) {
  auto run_start = [](std::string provider, std::string model) {
    auto s = std::make_unique<contract::RunStart>();
    s->run_id = "r1";
    s->thread_id = "t1";
    s->project_id = "p1";
    s->provider = std::move(provider);
    // An empty argument leaves the model unset, and the first case shows that a run.start without
    // one is still valid.
    if (!model.empty()) s->model = model;
    return contract::Command(std::move(s));
  };
  auto team = [](std::string effort) {
    contract::TeamSuggest t;
    t.task_id = "t";
    t.provider = "claude";
    t.model = "m";
    t.effort = std::move(effort);
    return contract::Command(t);
  };
  auto verify = [](std::uint64_t timeout, std::optional<std::uint64_t> slots) {
    contract::VerifyRun v;
    v.task_id = "t";
    v.cwd = "/w";
    v.command = "make test";
    v.timeout_s = timeout;
    v.verifier_slots = slots;
    return contract::Command(v);
  };
  struct Case {
    const char* name;
    contract::Command command;
    bool want;
  };
  // The cases sit on both sides of each limit: timeouts 1 to 10800 against 0 and 10801, slots up
  // to 4 against 0 and 5. Only the exact effort "ultra" is refused; "Ultra" and "ultra " pass. An
  // empty cid doesn't make a command invalid.
  Case cases[] = {
      {"run.start", run_start("claude", ""), true},
      {"run.start empty provider", run_start("", "m"), false},
      {"run.cancel", contract::RunCancel{"", "r1"}, true},
      {"run.cancel no run", contract::RunCancel{"c", ""}, false},
      {"providers.refresh", contract::ProvidersRefresh{}, true},
      {"permission.respond", contract::PermissionRespond{"", "r", "q", {}}, true},
      {"permission.respond no request", contract::PermissionRespond{"", "r", "", {}}, false},
      {"team.suggest", team(""), true},
      {"team.suggest ultra", team("ultra"), false},
      {"team.suggest Ultra", team("Ultra"), true},
      {"team.suggest ultra space", team("ultra "), true},
      {"verify.run bounds", verify(10800, 4), true},
      {"verify.run timeout 0", verify(0, 2), false},
      {"verify.run timeout 10801", verify(10801, 2), false},
      {"verify.run slots 0", verify(60, 0), false},
      {"verify.run slots 5", verify(60, 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.command), c.want) << c.name;
}

TEST(Receipts, RemembersTheLast4096) {
  // Nothing is replied here, so the spawn function may drop its task.
  Receipts r(std::make_shared<Outbox>(), [](asio::awaitable<void>) {});
  r.remember("c", Status::unknown_run);
  EXPECT_EQ(r.find("c"), Status::unknown_run);
  // With "c" this makes 1 + 4095 = 4096 cids, exactly the limit.
  for (int i = 0; i < 4095; ++i) r.remember("x" + std::to_string(i), Status::ok);
  EXPECT_EQ(r.find("c"), Status::unknown_run);  // 4096 remembered, c the oldest
  r.remember("one-more", Status::ok);
  // "c" was looked up twice and is still the first to go: age counts from remember(), and find()
  // doesn't renew it. The next oldest, "x0", stays.
  EXPECT_FALSE(r.find("c").has_value());
  EXPECT_EQ(r.find("x0"), Status::ok);
  EXPECT_EQ(r.remembered(), 4096u);
}

TEST(Receipts, RepliesQueueWithoutBlockingAndAllArrive) {
  testing::LogCapture log;
  auto box = std::make_shared<Outbox>(2, 1 << 20);
  std::set<std::string> frames;
  testing::run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The reply tasks go to the test's own strand, so they never run in parallel with the code
    // below.
    Receipts r(box, [ex](asio::awaitable<void> task) { testing::spawn(ex, std::move(task)); });
    r.reply(std::nullopt, Status::invalid);  // no cid: no receipt
    for (int i = 0; i < 6; ++i) r.reply("c" + std::to_string(i), i % 2 ? Status::invalid : Status::ok);
    // Gives the six tasks time to reach the outbox: two get in and four are left suspended in
    // send().
    co_await sleep_for(5ms);
    EXPECT_EQ(box->size(), 2u);  // full: the other four wait for room
    std::uint64_t cursor = 0;
    // cursor is the tseq of the last frame read, and next() gives the one after it. Each ack makes
    // room for a waiting reply; without it the third would never get in and next() would wait on.
    // The loop ends at tseq 6.
    while (cursor < 6) {
      auto f = co_await box->next(cursor);
      if (!f) break;
      // Cuts the text before the sequence number, which depends on the order in which the replies
      // got in. That is also why the expected texts have no closing brace and a set is used.
      frames.insert(f->text.substr(0, f->text.find(",\"tseq\"")));
      cursor = f->tseq;
      box->ack(cursor);
    }
  }());
  // The set drops equal texts, so six entries mean that no receipt was delivered twice in place of
  // another.
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_TRUE(frames.contains(R"({"kind":"cmd.ack","cid":"c0","status":"ok")"));
  EXPECT_TRUE(frames.contains(R"({"kind":"cmd.ack","cid":"c1","status":"invalid")"));
}

}  // namespace
}  // namespace morvalix::runner::transport
