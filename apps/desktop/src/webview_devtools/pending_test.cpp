/*
 * Exercises the request table, the tickets, both forms of receive and the reading of evaluate
 * results. make stands in for the desktop: it submits a request whose send only counts, so no
 * answer arrives until the test itself calls finish or close. Outcomes are compared as text
 * through code. All steps run on the test's own thread except in the give-up test, where a second
 * thread raises the flag during the wait.
 */
#include "apps/desktop/src/webview_devtools/pending.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace morvalix::desktop::webview_devtools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Folds both outcomes into one string: a value becomes "value " and its JSON dump, an error its
// message, so one comparison checks which of the two came and what it held.
std::string code(const Reply& r) { return r ? "value " + r->dump() : r.error().message(); }

// One request as the desktop makes it: a ticket, its reply channel, and the
// main-thread job that registers and sends it (counted in `sent`).
struct Request {
  std::unique_ptr<Ticket> ticket;
  std::future<Reply> reply;
  bool submitted = false;
};

// An id of 0 asks for a fresh one; next_id starts at 1, so 0 never clashes with an id it handed
// out. Passing an id in use lets a test provoke a duplicate.
Request make(const std::shared_ptr<Pending>& table, int& sent, std::int32_t id = 0) {
  Request r;
  r.ticket = std::make_unique<Ticket>(id ? id : next_id().value());
  std::promise<Reply> sender;
  r.reply = sender.get_future();
  // Capturing sent by reference is sound here because submit runs the callback before it returns
  // and does not keep it.
  r.submitted = submit(*r.ticket->state(), r.ticket->id(), table, std::move(sender), [&sent]() -> Result<void> {
    ++sent;
    return {};
  });
  return r;
}

TEST(DevtoolsIds, RiseByOneAndAreNeverReused) {
  const auto a = next_id();
  const auto b = next_id();
  ASSERT_TRUE(a && b);
  EXPECT_GT(*a, 0);
  // Exactly one apart only because no other thread draws an id between the two calls.
  EXPECT_EQ(*b, *a + 1);
}

TEST(DevtoolsPending, TheHundredAndTwentyNinthRequestIsBusyAndNotSent) {
  auto table = std::make_shared<Pending>();
  int sent = 0;
  std::vector<Request> held;
  // The requests are kept in held because dropping one would destroy its ticket and withdraw its
  // entry, and the table would never fill up.
  for (std::size_t i = 0; i < kPendingLimit; ++i) held.push_back(make(table, sent));
  EXPECT_EQ(sent, 128);
  EXPECT_EQ(table->size(), 128u);

  auto extra = make(table, sent);
  EXPECT_FALSE(extra.submitted);
  // The refusal comes from insert, which submit calls before send, so the count stays at 128.
  EXPECT_EQ(sent, 128);
  EXPECT_EQ(code(receive(std::move(extra.ticket), std::move(extra.reply), 1s)), "cef_busy");

  // One answered makes room; an id already waiting is busy too.
  table->finish(held[0].ticket->id(), json{{"ok", 1}});
  EXPECT_EQ(code(receive(std::move(held[0].ticket), std::move(held[0].reply), 1s)), R"(value {"ok":1})");
  // With 127 entries left there is room again, so the refusal can only come from the repeated id.
  auto again = make(table, sent, held[1].ticket->id());
  EXPECT_FALSE(again.submitted);
  EXPECT_EQ(code(again.reply.get()), "cef_busy");
  // Dropping the duplicate's ticket must not withdraw the first request.
  again.ticket.reset();
  EXPECT_EQ(table->size(), 127u);
}

TEST(DevtoolsPending, ADroppedTicketLeavesNoEntryAndStopsALateSend) {
  auto table = std::make_shared<Pending>();
  int sent = 0;
  auto r = make(table, sent);
  ASSERT_TRUE(r.submitted);
  // Read before the ticket is moved into receive, which destroys it.
  const auto id = r.ticket->id();
  // The caller gives up: its wait ends in a timeout and the entry goes.
  EXPECT_EQ(code(receive(std::move(r.ticket), std::move(r.reply), 50ms)), "cef_timeout");
  EXPECT_EQ(table->size(), 0u);
  table->finish(id, json(1));  // a late answer finds nobody
  EXPECT_EQ(table->size(), 0u);

  // A job that reaches the main thread after the drop sends nothing.
  auto ticket = std::make_unique<Ticket>(next_id().value());
  // A second owner of the shared state, as a queued job would be: it outlives the ticket and still
  // shows the cancellation.
  auto state = ticket->state();
  const auto late_id = ticket->id();
  std::promise<Reply> sender;
  auto reply = sender.get_future();
  ticket.reset();
  EXPECT_FALSE(submit(*state, late_id, table, std::move(sender), [&]() -> Result<void> {
    ++sent;
    return {};
  }));
  // The one send counted is that of the first request.
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(table->size(), 0u);
  // Its channel closed without a reply.
  EXPECT_EQ(code(receive(std::make_unique<Ticket>(late_id), std::move(reply), 1s)), "cef_closed");
}

TEST(DevtoolsPending, AWaitGivenUpEndsAtOnceAndWithdrawsItsEntry) {
  auto table = std::make_shared<Pending>();
  int sent = 0;
  // Given up while it waits: it ends long before its limit, its entry gone.
  auto r = make(table, sent);
  ASSERT_TRUE(r.submitted);
  const auto id = r.ticket->id();
  std::atomic<bool> gave_up{false};
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    gave_up = true;
  });
  const auto began = std::chrono::steady_clock::now();
  // The flag rises after about 100 ms and is seen at the next 5 ms check. The one-second bound
  // below leaves room for a slow machine, yet lies far under the 8 s limit.
  EXPECT_EQ(code(receive(std::move(r.ticket), std::move(r.reply), 8s, [&] { return gave_up.load(); })),
            "cef_given_up");
  // The thread uses gave_up by reference and must end before that goes out of scope; destroying a
  // thread still joinable would also end the process.
  later.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(table->size(), 0u);
  table->finish(id, json(1));

  // Not given up: the answer, or the timeout, as without the check.
  auto answered = make(table, sent);
  // Answered before the wait starts, so the first short step already finds the future ready.
  table->finish(answered.ticket->id(), json{{"ok", 1}});
  EXPECT_EQ(code(receive(std::move(answered.ticket), std::move(answered.reply), 1s, [] { return false; })),
            R"(value {"ok":1})");
  auto silent = make(table, sent);
  EXPECT_EQ(code(receive(std::move(silent.ticket), std::move(silent.reply), 50ms, [] { return false; })),
            "cef_timeout");
  EXPECT_EQ(table->size(), 0u);
}

TEST(DevtoolsPending, AClosedTableFailsWaitersNowAndRequestsLater) {
  auto table = std::make_shared<Pending>();
  int sent = 0;
  auto a = make(table, sent);
  auto b = make(table, sent);
  table->close();
  EXPECT_EQ(code(receive(std::move(a.ticket), std::move(a.reply), 1s)), "cef_closed");
  EXPECT_EQ(code(receive(std::move(b.ticket), std::move(b.reply), 1s)), "cef_closed");
  auto later = make(table, sent);
  EXPECT_FALSE(later.submitted);
  // One send each for a and b; the request after close is refused before its send runs.
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(code(receive(std::move(later.ticket), std::move(later.reply), 1s)), "cef_closed");
  EXPECT_EQ(table->size(), 0u);
}

TEST(DevtoolsPending, AFailedSendAnswersWithItsCode) {
  auto table = std::make_shared<Pending>();
  auto ticket = std::make_unique<Ticket>(next_id().value());
  std::promise<Reply> sender;
  auto reply = sender.get_future();
  static constexpr Sentinel kSendFailed{"cef_send_failed"};
  EXPECT_FALSE(submit(*ticket->state(), ticket->id(), table, std::move(sender),
                      []() -> Result<void> { return fail(kSendFailed); }));
  // The entry was registered before the send failed, so an empty table shows that submit took it
  // out again through finish.
  EXPECT_EQ(table->size(), 0u);
  EXPECT_EQ(code(receive(std::move(ticket), std::move(reply), 1s)), "cef_send_failed");
}

TEST(DevtoolsEvaluate, ValueOfAnEvaluateResult) {
  struct Case {
    const char* result;
    const char* want;
  } cases[] = {
      {R"({"result":{"type":"number","value":2,"description":"2"}})", "value 2"},
      {R"({"result":{"type":"object","subtype":"null","value":null}})", "value null"},
      {R"({"result":{"type":"undefined"}})", "cef_invalid_result"},
      {R"({"result":{"type":"number","value":1},"exceptionDetails":{"text":"Uncaught"}})", "cef_javascript_failed"},
      {R"({})", "cef_invalid_result"},
      {R"([])", "cef_invalid_result"},
  };
  // The cases keep a null value apart from a missing one, and show that exceptionDetails wins even
  // beside a value of 1. A mismatch prints the JSON it came from.
  for (const auto& c : cases) EXPECT_EQ(code(value(json::parse(c.result))), c.want) << c.result;
}

}  // namespace
}  // namespace morvalix::desktop::webview_devtools
