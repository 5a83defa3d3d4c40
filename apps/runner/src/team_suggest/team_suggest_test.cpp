/*
 * Runs the suggestion task against fake adapters and compares the complete encoded frame, so
 * member order and explicit nulls count as much as the values. A command and a list of events go
 * in, the task is driven to its end, and the frames it sent are held against text built from the
 * same numbers. The cancel tests share one CancelState between the Control given to the task and
 * whoever fires it. The remaining tests look at what reached the adapter and at the exact bytes of
 * the prompt.
 */
#include "apps/runner/src/team_suggest/team_suggest.h"

#include <gtest/gtest.h>

#include "apps/runner/src/testing/adapters.h"
#include "apps/runner/src/testing/io.h"
#include "common/contract/payloads.h"

namespace morvalix::runner::team_suggest {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using contract::Event;
using contract::EventType;
using testing::Answering;

// The blanks in the input and the "<b>" matter to PromptBytes, which expects the former gone and
// the latter unescaped. Of the two ids, only task_id shows up in the expected frames.
contract::TeamSuggest command(std::string effort = "high") {
  contract::TeamSuggest c;
  c.cid = "c1";
  c.task_id = "t1";
  c.provider = "fake";
  c.model = "big";
  c.effort = std::move(effort);
  c.input = R"({ "evidence" : { "files" : [ "a.go" ] }, "html": "<b>" })";
  return c;
}

// The cost used with this is 0.5, which has an exact binary form and so prints as the same three
// characters in kUsage.
Event usage(std::uint64_t in, std::uint64_t out, double cost) {
  contract::Usage u;
  u.input_tokens = in;
  u.output_tokens = out;
  u.cost_usd = cost;
  return contract::make_event(u);
}

// The events of a run that reports usage, answers `text` and completes.
std::vector<Event> answering(const std::string& text) {
  // The usage goes ahead of the answer, so it is reported even when the answer turns out to break
  // the schema.
  return {usage(100, 20, 0.5), contract::make_event(contract::MessageDelta{"m", "p", text}),
          contract::make_event(EventType::run_completed)};
}

// The lambda moves from this function's parameters, so it works for one call only, which is what
// task_frames makes.
std::vector<std::string> sent(contract::TeamSuggest cmd, std::shared_ptr<const providers::ProviderAdapter> adapter,
                              runs::Control cancel = {}) {
  return testing::task_frames([&](transport::Sender& sender) {
    return run(sender, std::move(cmd), std::move(adapter), std::move(cancel), oneshot::Limits{.time = 20s});
  });
}

// Must agree with the usage(100, 20, 0.5) that the fakes report; change both together.
constexpr std::string_view kUsage = R"("usage":{"input_tokens":100,"output_tokens":20,"cost_usd":0.5})";
// Without a usage report the three members are still written, as nulls, not left out.
constexpr std::string_view kNoUsage = R"("usage":{"input_tokens":null,"output_tokens":null,"cost_usd":null})";

// result and error are pasted in as raw JSON: a string has to bring its own quotes, as in
// R"("provider_error")", while null goes in bare.
std::string frame(std::string_view result, std::string_view error, std::string_view usage) {
  return std::string(R"({"kind":"team.suggestion.result","task_id":"t1","result":)") + std::string(result) +
         R"(,"error":)" + std::string(error) + "," + std::string(usage) + "}";
}

TEST(TeamSuggestTask, AnswersWithOneFrame) {
  struct Case {
    std::string label;
    std::shared_ptr<const providers::ProviderAdapter> adapter;
    std::string effort;
    std::string want;
  };
  auto answers = [](const std::string& text) { return std::make_shared<Answering>(answering(text)); };
  // An object that breaks the schema does not end the search: unknowns [1] is passed over and the
  // later object with ["late"] is taken. The two known members are written first wherever they
  // stood, so "summary", first in the answer, comes third in the frame. A schema failure keeps the
  // usage, since the question was asked; no adapter and effort ultra give nulls.
  const std::vector<Case> cases = {
      {"prose and a fence",
       answers("Here is my analysis:\n```json\n{\"options\": [{\"size\":\"lean\"}], \"unknowns\": [\"ci\"]}\n```\nBye."),
       "high", frame(R"({"options":[{"size":"lean"}],"unknowns":["ci"]})", "null", kUsage)},
      {"no unknowns", answers(R"({"options": []})"), "high",
       frame("null", R"("suggestion_schema_invalid")", kUsage)},
      {"extra members and odd options kept", answers(R"({"summary":"s","options":[1,"x"],"unknowns":[],"n":{"a":1}})"),
       "high", frame(R"({"options":[1,"x"],"unknowns":[],"summary":"s","n":{"a":1}})", "null", kUsage)},
      {"a number among the unknowns, then a valid object",
       answers(R"(First {"options":[],"unknowns":[1]} then {"options":[],"unknowns":["late"]})"), "high",
       frame(R"({"options":[],"unknowns":["late"]})", "null", kUsage)},
      {"options named twice", answers(R"({"options":[],"options":[],"unknowns":[]})"), "high",
       frame("null", R"("suggestion_schema_invalid")", kUsage)},
      {"no adapter", nullptr, "high", frame("null", R"("provider_error")", kNoUsage)},
      {"effort ultra", answers(R"({"options":[],"unknowns":[]})"), "ultra",
       frame("null", R"("provider_error")", kNoUsage)},
      {"model invalid",
       std::make_shared<Answering>(std::vector<Event>{
           usage(100, 20, 0.5), contract::make_event(EventType::run_failed, contract::Failure{"model_invalid", {}})}),
       "high", frame("null", R"("model_invalid")", kUsage)},
  };
  // Comparing with a list of one fails on a second frame as well as on none.
  for (const auto& c : cases) {
    EXPECT_EQ(sent(command(c.effort), c.adapter), std::vector<std::string>{c.want}) << c.label;
  }
}

// The adapter records a command only when started, so an empty seen() shows that the refusal came
// before any question. The frame for this case is checked in the table above.
TEST(TeamSuggestTask, UltraAsksNothing) {
  auto adapter = std::make_shared<Answering>(answering("{}"));
  sent(command("ultra"), adapter);
  EXPECT_FALSE(adapter->seen().has_value());
}

TEST(TeamSuggestTask, AsksOneQuestionWithoutTools) {
  // "{}" breaks the schema, but that is found only after the question was started, so the command
  // is recorded all the same.
  auto adapter = std::make_shared<Answering>(answering("{}"));
  sent(command(), adapter);
  auto run = adapter->seen();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->run_id, "team-suggest:t1");
  EXPECT_EQ(run->thread_id, "");
  EXPECT_EQ(run->project_id, "");
  EXPECT_EQ(run->provider, "fake");
  EXPECT_EQ(run->model, "big");
  EXPECT_EQ(run->effort, "high");
  // The lists must be there and be empty; a missing role_tools fails. This is an ASSERT because
  // the next lines dereference it.
  ASSERT_TRUE(run->role_tools.has_value());
  EXPECT_EQ(run->role_tools->builtin, std::vector<std::string>{});
  EXPECT_EQ(run->role_tools->mcp.names, std::vector<std::string>{});
  EXPECT_EQ(run->role_tools->skills.names, std::vector<std::string>{});
  EXPECT_FALSE(run->access.has_value());
  EXPECT_TRUE(run->one_shot);

  // An empty effort goes on as it is.
  EXPECT_EQ(request(command("")).effort, "");
}

TEST(TeamSuggestTask, PromptBytes) {
  // Counts bytes, not characters: the en dash looked for below takes three in UTF-8. An edit to
  // the instructions has to update this number.
  EXPECT_EQ(kInstructions.size(), 1624u);
  EXPECT_TRUE(kInstructions.starts_with("Perform a detailed project-specific team analysis"));
  EXPECT_TRUE(kInstructions.ends_with("Return only JSON matching this schema:\n"));
  EXPECT_NE(kInstructions.find("(lean 1\u20132,"), std::string_view::npos);
  auto p = prompt(command().input);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, std::string(kInstructions) + std::string(Schema()) +
                    "\n\nEvidence packet:\n" + R"({"evidence":{"files":["a.go"]},"html":"<b>"})");
  EXPECT_EQ(request(command()).text, *p);
  // A packet cut off after its opening brace is an error, not a prompt with broken evidence in it.
  EXPECT_FALSE(prompt("{"));
}

// A question that reports its usage, then has the task cancelled while it
// waits for the model. Enough deltas follow the usage to fill the question's
// queue, so the usage has been taken in before the cancel fires.
class CancelledMidway final : public providers::ProviderAdapter {
 public:
  // This is the state of the suggestion task around the question, not the control the question's
  // own run gets in play().
  explicit CancelledMidway(std::shared_ptr<runs::CancelState> task) : task_(std::move(task)) {}
  std::string_view id() const override { return "fake"; }
  contract::Capabilities capabilities() const override { return {}; }
  std::vector<contract::ModelInfo> models() const override { return {}; }
  contract::AuthInfo auth() const override { return {}; }
  std::optional<runs::RunHandle> watch_quota(const asio::any_io_executor&, runs::Emitter) const override {
    return std::nullopt;
  }
  runs::RunHandle start(const asio::any_io_executor& ex, std::shared_ptr<const contract::RunStart>,
                        runs::Emitter emitter) const override {
    // play() is static and takes its arguments by value, so the coroutine reads neither the
    // adapter nor the lambda's captures once it has been created.
    return runs::RunHandle::spawn(ex, [task = task_, emitter](runs::Control c) { return play(task, emitter, std::move(c)); });
  }

 private:
  static asio::awaitable<void> play(std::shared_ptr<runs::CancelState> task, runs::Emitter emitter, runs::Control c) {
    // Events are built before each co_await: g++ 12 mishandles temporaries
    // inside a co_await in a loop.
    Event first = usage(100, 20, 0.5);
    if (!co_await emitter.emit(std::move(first))) co_return;
    const Event delta = contract::make_event(contract::MessageDelta{"m", "p", "{"});
    // The bound is inclusive for a reason. Were the room 4, the usage and five deltas would make
    // six events, so the last emit could finish only after two had been taken out, the usage being
    // the first.
    for (std::size_t i = 0; i <= oneshot::kQueueRoom; ++i) {
      Event copy = delta;
      if (!co_await emitter.emit(std::move(copy))) co_return;
    }
    // The flag is set before the notification, so a waiter that wakes up finds it set, and one
    // that looks later does too.
    task->fired = true;
    task->notify.notify_all();
    // No terminal event is emitted: the run stays open until it is cancelled itself, so the frame
    // can't come from a normal completion.
    co_await c.cancelled();
  }
  std::shared_ptr<runs::CancelState> task_;
};

TEST(TeamSuggestTask, CancelDuringTheQuestionKeepsTheUsageSoFar) {
  auto state = std::make_shared<runs::CancelState>();
  // The adapter and the task's Control hold the same state, which is how the running question
  // cancels the task that asked it.
  auto frames = sent(command(), std::make_shared<CancelledMidway>(state), runs::Control{state, nullptr});
  EXPECT_EQ(frames, std::vector<std::string>{frame("null", R"("provider_error")", kUsage)});
}

TEST(TeamSuggestTask, CancelStillSendsTheFrame) {
  // With no events and hold set, this run would never finish by itself, so only the cancel can
  // bring the task to its frame. The usage is null because none was reported.
  auto adapter = std::make_shared<Answering>(std::vector<Event>{}, /*hold=*/true);
  auto state = std::make_shared<runs::CancelState>();
  // Fired before the task starts, so there is no notification to wait for; the flag alone has to
  // be noticed.
  state->fired = true;
  auto frames = sent(command(), adapter, runs::Control{state, nullptr});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], frame("null", R"("provider_error")", kNoUsage));
}

}  // namespace
}  // namespace morvalix::runner::team_suggest
