/*
 * Runs the echo provider against a local queue and checks what a reader of the run would see.
 * collect() reads envelopes from the queue while the run is in progress, so the queue's size
 * decides how far the reply gets before it must wait. One test lets the reply finish, one cancels
 * it halfway, and one checks the provider's fixed description.
 */
#include "apps/runner/src/providers/echo/echo.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "apps/runner/src/testing/io.h"
#include "apps/runner/src/transport/sender.h"
#include "common/contract/frames.h"

namespace morvalix::runner::providers::echo {
namespace {

namespace asio = boost::asio;

struct Seen {
  std::string type;
  std::string payload;
  std::uint64_t seq;
};

// Ends at n events, at a closed queue or at a terminal event, whichever comes first. Asking for
// more than will come is therefore fine as long as the run ends.
asio::awaitable<std::vector<Seen>> collect(transport::LocalQueue& q, std::size_t n) {
  std::vector<Seen> out;
  while (out.size() < n) {
    auto r = co_await q.receive();
    if (!r) break;
    const auto& env = std::get<contract::Envelope>(*r);
    out.push_back({env.type, env.payload, env.seq});
    if (env.is_terminal()) break;
  }
  co_return out;
}

std::shared_ptr<contract::RunStart> command(std::string run_id, std::string text) {
  auto c = std::make_shared<contract::RunStart>();
  c->run_id = std::move(run_id);
  c->thread_id = "t1";
  c->project_id = "p1";
  c->provider = "echo";
  c->text = std::move(text);
  return c;
}

TEST(EchoProvider, RepliesWithTheRunTextInOrder) {
  // An empty text still gives all five events, with an empty delta.
  for (const std::string text : {"hi", ""}) {
    std::vector<Seen> seen;
    testing::run_io([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Room for more than the five events, so the reply never stalls here.
      transport::LocalQueue q(16);
      runs::Emitter em({"r1", "t1", "p1"}, transport::Sender::to_queue(q));
      EchoAdapter a;
      auto h = a.start(ex, command("r1", text), em);
      seen = co_await collect(q, 5);
      // A permission answer finds the queue closed.
      EXPECT_EQ(h.offer(contract::PermissionRespond{"c", "r1", "q", contract::Decision::allow}),
                runs::RunHandle::Offer::closed);
    }());
    // Fatal on a wrong count, since the loop below indexes seen by position.
    ASSERT_EQ(seen.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"run.started", R"({"provider":"echo"})"},
        {"message.started", R"({"message_id":"r1:m1","role":"assistant"})"},
        {"message.delta", R"({"message_id":"r1:m1","part_id":"r1:m1:p1","text":")" + text + R"("})"},
        {"message.completed", R"({"message_id":"r1:m1"})"},
        {"run.completed", "{}"},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(seen[i].type, want[i].first);
      EXPECT_EQ(seen[i].payload, want[i].second);
      // Sequence numbers start at 1, not 0.
      EXPECT_EQ(seen[i].seq, i + 1);
    }
  }
}

TEST(EchoProvider, CancelDuringTheReplyEndsCancelled) {
  std::vector<Seen> seen;
  testing::run_io([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Room for one event: the reply stalls on its second until read.
    transport::LocalQueue q(1);
    runs::Emitter em({"r2", "t1", "p1"}, transport::Sender::to_queue(q));
    EchoAdapter a;
    auto h = a.start(ex, command("r2", "x"), em);
    // Reading the first event proves that the reply has begun before the cancel is sent.
    auto first = co_await collect(q, 1);
    h.cancel();
    // Eight is only an upper bound; run.cancelled is terminal and ends the collecting.
    auto rest = co_await collect(q, 8);
    seen = first;
    seen.insert(seen.end(), rest.begin(), rest.end());
    EXPECT_TRUE(co_await h.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  }());
  // The least possible is run.started and the two cancel events. Freeing the queue's one place may
  // let further reply events through before the cancel is noticed, so only the first and the last
  // two are checked by position.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().type, "run.started");
  EXPECT_EQ(seen[seen.size() - 2].type, "run.cancel_requested");
  EXPECT_EQ(seen.back().type, "run.cancelled");
  for (const auto& s : seen) EXPECT_NE(s.type, "run.completed");
}

TEST(EchoProvider, Description) {
  EchoAdapter a;
  const auto c = a.capabilities();
  EXPECT_EQ(c.native_cancel, std::optional<bool>(true));
  EXPECT_EQ(c.incremental_text, std::optional<bool>(false));
  // Unset means the provider says nothing about attachments; false would be a statement.
  EXPECT_FALSE(c.attachments.has_value());
  EXPECT_TRUE(a.models().empty());
  EXPECT_EQ(a.auth(), (contract::AuthInfo{true, "none (dev)"}));
}

}  // namespace
}  // namespace morvalix::runner::providers::echo
