// Approval cards and activity rows of chat-driven tools through the services
// as the server wires them: the run registry publishing through the event
// bus into the event store on a SQLite file, the answers the permission
// route hands the registry, and the activity feed over the same database.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <future>

#include "common/ids/ids.h"
#include "server/cmd/server/mcp_adapters.h"
#include "server/cmd/server/runs_adapters.h"
#include "server/internal/activity/chat_origins.h"
#include "server/internal/mcp/chatops/chatops.h"
#include "server/internal/replay/log.h"
#include "server/internal/store/threadstore/testdb.h"
#include "tests/support/json_parse.h"

namespace morvalix::server {
namespace {

using morvalix::testing::parse_json;

using namespace std::chrono_literals;
namespace chatops = mcp::chatops;

// Accepts any command and does nothing with it, so no dispatch fails and no runner ever answers;
// what settles a card comes from the test itself.
struct NoRunner : runs::Dispatcher {
  Result<void> Dispatch(const Context&, std::string_view) override { return {}; }
};

// Gives each test its own database with one project, one thread and one reserved run, and a tool
// call whose scope names all three. Tests act through the chat operations or the registry and then
// read the outcome back from stored events or rows.
class ChatCards : public ::testing::Test {
 protected:
  void SetUp() override {
    db.exec("INSERT INTO projects(id, name, path) VALUES ('p1', 'one', '/src/one')");
    db.exec("INSERT INTO threads(id, project_id, provider) VALUES ('t1', 'p1', 'claude')");
    // The options take plain pointers to members of this fixture, which is why those members are
    // declared before the registry and so are destroyed after it.
    runs::Options o;
    o.Publisher = &publisher;
    o.Dispatcher = &runner;
    o.Store = &runStore;
    o.NewID = ids::newID;
    auto reg = runs::Service::New(std::move(o));
    ASSERT_TRUE(reg) << reg.error().message();
    registry = std::move(*reg);
    store::ThreadTarget target;
    target.project_id = "p1";
    target.path = "/src/one";
    target.access = "ask";
    target.kind = "folder";
    auto r = registry->reserve(runs::StartRequest{"c1", "t1", "claude"}, target, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    run = *r;
    // The run on record, as its start leaves it: the events name it.
    db.exec("INSERT INTO runs(id, thread_id, client_request_id, provider) VALUES ($1, 't1', 'c1', 'claude')",
            {run->id});

    activity::Options ao;
    ao.Store = activity::NewChatOrigins(*db);
    // Only the team kind gets a resolver. The last test relies on this: recording the kind flows
    // must fail with ErrKind.
    ao.Resolvers["team"] = [](const Context&, const activity::Record&) -> Result<activity::State> {
      return activity::State{};
    };
    feed = activity::Service::New(std::move(ao));

    // The call reaches the registry and the feed through the server's own adapters, and its ids
    // match the rows inserted above.
    call.Actions = std::make_shared<MCPActions>(*registry);
    call.Activity = std::make_shared<MCPActivity>(*feed);
    call.Scope.RunID = run->id;
    call.Scope.ThreadID = "t1";
    call.Scope.ProjectID = "p1";
  }
  // The run is null when setup stopped before reserving it, or when a test ended the run itself
  // and reset the pointer; the check avoids releasing it then.
  void TearDown() override {
    if (run) registry->unreserve(run);
  }

  // Approve blocks until its card is settled, so it runs on a thread of its own while the test
  // plays the user. The context is captured by value because that thread goes on after this
  // function returns. The db_password field is there to show that it stays off the card.
  std::future<Result<void>> approve(const Context& ctx = Context()) {
    return std::async(std::launch::async, [this, ctx] {
      return chatops::Approve(ctx, call, "team",
                              {{"kind", "team.send"}, {"name", "lead"}, {"db_password", "x"}, {"brief", "ship"}});
    });
  }
  // The stored server events of the given type, waiting up to 10 s for n.
  std::vector<contract::Envelope> stored(const std::string& type, std::size_t n) {
    // Each look reads all events again from 0, so the list is cleared first or earlier finds would
    // count twice. The loop body runs before the clock is checked: n = 0 looks once and returns
    // without sleeping. After 10 s the list may hold fewer than n, so callers check its size.
    std::vector<contract::Envelope> out;
    const auto until = std::chrono::steady_clock::now() + 10s;
    do {
      out.clear();
      auto all = events.EventsAfterAll(Context(), 0);
      EXPECT_TRUE(all) << all.error().message();
      if (!all) return out;
      for (auto& e : *all) {
        if (e.type == type) out.push_back(e);
      }
      if (out.size() >= n) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return out;
  }
  // Counts cards from 1, oldest first: n = 2 waits for two cards and reads cards[1]. Gives an
  // empty string if that card never came.
  std::string request_id(std::size_t n) {
    auto cards = stored("permission.required", n);
    if (cards.size() < n) return "";
    return parse_json(cards[n - 1].payload).value("request_id", "");
  }
  json::Value resolution(std::size_t n) {
    auto done = stored("permission.resolved", n);
    return done.size() < n ? json::Value() : parse_json(done[n - 1].payload);
  }

  // The order of these members matters: each is built on ones above it, and destruction runs in
  // reverse, so the database outlives the stores, the bus and the registry that use it.
  store::testing::TestDB db;
  store::eventstore::Store events{*db};
  replay::StoreLog log{events};
  std::shared_ptr<replay::Buffer> bus = std::make_shared<replay::Buffer>(log);
  BusPublisher publisher{bus, *db, events};
  store::threadstore::Store threads{*db};
  ThreadRunStore runStore{threads};
  NoRunner runner;
  std::unique_ptr<runs::Service> registry;
  std::shared_ptr<runs::Run> run;
  std::unique_ptr<activity::Service> feed;
  mcp::tool::Call call;
};

// Settles three cards on one run in turn: allowed, denied, and cut off by the end of the run.
// Stored events pile up, so the cards are addressed as 1, 2 and 3.
TEST_F(ChatCards, TheCardIsStoredAndTheUsersAnswerReleasesIt) {
  auto allowed = approve();
  auto cards = stored("permission.required", 1);
  // A zero wait only polls. If Approve has already returned, nobody answered the card, and its own
  // error explains more than the size check below would.
  if (allowed.wait_for(0s) == std::future_status::ready) {
    auto early = allowed.get();
    FAIL() << "settled without a stored card: " << (early ? "allowed" : early.error().message());
  }
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].run_id, run->id);
  EXPECT_EQ(cards[0].thread_id, "t1");
  auto card = parse_json(cards[0].payload);
  EXPECT_EQ(card.value("tool", ""), "team");
  EXPECT_EQ(card.value("summary", ""), "team.send: lead");
  // Compares the whole object, so the test fails if db_password or any other extra field reaches
  // the card.
  EXPECT_EQ(card["detail"], parse_json(R"({"brief":"ship","kind":"team.send","name":"lead"})"));
  EXPECT_EQ(card.value("supported", false), true);
  // The id is browser: followed by a version 4 UUID, whose third group starts with 4 and whose
  // fourth starts with 8, 9, a or b.
  EXPECT_TRUE(RE2::FullMatch(card.value("request_id", ""),
                             "browser:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
      << card.dump();

  // What "POST /v1/runs/{id}/permissions/{request_id}" hands the registry.
  ASSERT_TRUE(registry->Respond(Context(), run->id, request_id(1), "allow"));
  EXPECT_TRUE(allowed.get());
  auto resolved = resolution(1);
  EXPECT_EQ(resolved.value("decision", ""), "allow");
  EXPECT_EQ(resolved.value("by", ""), "user");

  auto denied = approve();
  // The first card is still among the stored events, so asking for number 2 waits until the new
  // one is there.
  ASSERT_TRUE(registry->Respond(Context(), run->id, request_id(2), "deny"));
  auto got = denied.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(chatops::Code(got.error()), "action_denied");
  EXPECT_EQ(resolution(2).value("by", ""), "user");
  // A settled card takes no second answer.
  EXPECT_FALSE(registry->Respond(Context(), run->id, request_id(2), "allow"));

  // The run ends while the card is open.
  auto ended = approve();
  // The card must be stored before the run ends; otherwise unreserve could come first and there
  // would be no open card to settle.
  ASSERT_EQ(stored("permission.required", 3).size(), 3u);
  registry->unreserve(run);
  got = ended.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(chatops::Code(got.error()), "action_denied");
  // The caller gets the same action_denied as for a user's refusal; only the by field of the
  // stored event tells the two apart.
  EXPECT_EQ(resolution(3).value("decision", ""), "deny");
  EXPECT_EQ(resolution(3).value("by", ""), "cancel");
  // Keeps TearDown from releasing the run a second time.
  run.reset();
}

// The scope still names a run and a thread; the plan id alone makes the call count as not coming
// from a chat. It is refused without waiting for anyone.
TEST_F(ChatCards, CallersThatAreNotChatsGetNoCard) {
  call.Scope.PlanID = "plan1";
  auto got = approve().get();
  ASSERT_FALSE(got);
  EXPECT_EQ(chatops::Code(got.error()), "action_denied");
  // Approve has returned by now, so a single look with n = 0 is enough and costs no 10 s wait.
  EXPECT_TRUE(stored("permission.required", 0).empty());
}

TEST_F(ChatCards, RecordWritesUnderACancelledCall) {
  // The one-hour timeout is far off, so it is the cancel call that ends this context before Record
  // sees it.
  auto [ctx, cancel] = Context().with_timeout(1h).with_cancel();
  cancel();
  ASSERT_TRUE(chatops::Record(ctx, call, "team", "plan1"));
  EXPECT_EQ(db.text("SELECT thread_id || '|' || project_id || '|' || kind || '|' || ref FROM chat_activity"),
            "t1|p1|team|plan1");
  // Uses a fresh context, so the failure can only come from the kind and not from a cancellation.
  auto unknown = chatops::Record(Context(), call, "flows", "x");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(activity::ErrKind));
}

}  // namespace
}  // namespace morvalix::server
