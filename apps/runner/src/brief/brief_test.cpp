/*
 * Drives the whole task against scripted adapters and compares the exact JSON frames it sends.
 * command and chat build the fixed input, sent runs the coroutine and collects its frames, and
 * Answering plays back the given events and remembers the run it was started with. Because whole
 * frame lists are compared, a second or a missing frame fails a case just as wrong content does.
 */
#include "apps/runner/src/brief/brief.h"

#include <gtest/gtest.h>

#include <mutex>

#include "apps/runner/src/brief/prompt.h"
#include "apps/runner/src/providers/echo/echo.h"
#include "apps/runner/src/testing/adapters.h"
#include "apps/runner/src/testing/io.h"
#include "common/contract/payloads.h"

namespace morvalix::runner::brief {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using contract::Event;
using contract::EventType;
using contract::Speaker;

using testing::Answering;
using testing::answer;

contract::AgentBrief command(std::vector<contract::TranscriptMessage> transcript) {
  contract::AgentBrief c;
  c.cid = "c1";
  c.task_id = "t1";
  c.provider = "fake";
  c.model = "small";
  c.transcript = std::move(transcript);
  return c;
}

std::vector<contract::TranscriptMessage> chat() {
  return {{"u1", Speaker::user, "Export to CSV please."}, {"a1", Speaker::assistant, "Also Excel?"}};
}

// Runs the task and returns the frames it sent.
std::vector<std::string> sent(contract::AgentBrief cmd, std::shared_ptr<const providers::ProviderAdapter> adapter,
                              runs::Control cancel = {}) {
  // The lambda moves cmd, adapter and cancel out of this function's parameters, so it is good for
  // a single call. run takes them by value and so owns them while it is suspended.
  return testing::task_frames([&](transport::Sender& sender) {
    return run(sender, std::move(cmd), std::move(adapter), std::move(cancel), oneshot::Limits{.time = 20s});
  });
}

TEST(BriefTask, AnswersWithOneFrame) {
  // The goal cites u1, a1 and the unknown zz, so zz is dropped and the text loses its outer
  // spaces. The decision cites only the assistant's a1 and is dropped, while the open question
  // with the same source stays, because questions need no user message.
  const std::string good = R"(Here you go: {"goal":{"text":" CSV export ","sources":["u1","a1","zz"]},)"
                           R"("decisions":[{"text":"Excel too","sources":["a1"]}],"open_questions":[{"text":"Excel?","sources":["a1"]}]})";
  struct Case {
    std::string label;
    std::shared_ptr<const providers::ProviderAdapter> adapter;
    std::string want;
  };
  // In the last case the answer is one byte past kOutputLimit, so the error comes from the ask
  // itself; had the text reached the parser, the frame would say brief_invalid.
  const std::vector<Case> cases = {
      {"no adapter", nullptr, R"({"kind":"agent.brief.result","task_id":"t1","error":"provider_error"})"},
      {"valid brief", std::make_shared<Answering>(answer(good)),
       R"({"kind":"agent.brief.result","task_id":"t1","brief":{"goal":{"text":"CSV export","sources":["u1","a1"]},)"
       R"("decisions":[],"out_of_scope":[],"open_questions":[{"text":"Excel?","sources":["a1"]}]}})"},
      {"no json in the answer", std::make_shared<Answering>(answer("Sorry, no brief today.")),
       R"({"kind":"agent.brief.result","task_id":"t1","error":"brief_invalid"})"},
      {"goal cites only the assistant",
       std::make_shared<Answering>(answer(R"({"goal":{"text":"x","sources":["a1"]}})")),
       R"({"kind":"agent.brief.result","task_id":"t1","error":"brief_invalid"})"},
      {"model invalid",
       std::make_shared<Answering>(std::vector<Event>{
           contract::make_event(EventType::run_failed, contract::Failure{"model_invalid", {}})}),
       R"({"kind":"agent.brief.result","task_id":"t1","error":"model_invalid"})"},
      {"answer too long", std::make_shared<Answering>(answer(std::string(oneshot::kOutputLimit + 1, '{'))),
       R"({"kind":"agent.brief.result","task_id":"t1","error":"output_limit"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sent(command(chat()), c.adapter), std::vector<std::string>{c.want}) << c.label;
  }
}

TEST(BriefTask, AsksOneLowEffortQuestionWithThePrompt) {
  // An answer of {} has no goal, so the frame carries an error. That is ignored here, where only
  // the run handed to the adapter matters.
  auto adapter = std::make_shared<Answering>(answer("{}"));
  sent(command(chat()), adapter);
  auto run = adapter->seen();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->run_id, "brief-t1");
  EXPECT_EQ(run->thread_id, "");
  EXPECT_EQ(run->project_id, "");
  EXPECT_EQ(run->provider, "fake");
  EXPECT_EQ(run->model, "small");
  EXPECT_EQ(run->effort, "low");
  EXPECT_EQ(run->text, prompt(chat()));
  // request does not set one_shot; it is turned on inside oneshot::ask, which is why the direct
  // call to request at the end of this test still sees it false.
  EXPECT_TRUE(run->one_shot);
  EXPECT_TRUE(run->cwd.has_value());
  EXPECT_FALSE(run->mcp.has_value());
  EXPECT_FALSE(run->access.has_value());

  auto no_model = command(chat());
  no_model.model.reset();
  EXPECT_FALSE(request(no_model).model.has_value());
  EXPECT_FALSE(request(no_model).one_shot);
}

TEST(BriefTask, CancelStillSendsTheFrame) {
  auto adapter = std::make_shared<Answering>(std::vector<Event>{}, /*hold=*/true);
  auto state = std::make_shared<runs::CancelState>();
  // The cancel has fired before the run starts and no events are scripted, so there is no answer
  // to read: ask fails and its error goes into the frame.
  state->fired = true;
  EXPECT_EQ(sent(command(chat()), adapter, runs::Control{state, nullptr}),
            std::vector<std::string>{R"({"kind":"agent.brief.result","task_id":"t1","error":"provider_error"})"});
}

TEST(BriefTask, EchoedPromptReadsAsItsOwnReplyShape) {
  // The echo provider answers with the prompt, whose reply shape cites "<id>":
  // with a user message of that id the shape itself is a valid brief, and the
  // transcript lines before it are no reply objects.
  auto cmd = command({{"<id>", Speaker::user, "{\"goal\":\"not me\"}"}});
  cmd.provider = "echo";
  // The expected brief is kReplyShape read back with "<id>" as a known user message, so a change
  // to that shape changes this frame too.
  EXPECT_EQ(sent(cmd, std::make_shared<providers::echo::EchoAdapter>()),
            std::vector<std::string>{
                R"({"kind":"agent.brief.result","task_id":"t1","brief":{"goal":{"text":"...","sources":["<id>"]},)"
                R"("decisions":[{"text":"...","sources":["<id>"]}],"out_of_scope":[],"open_questions":[]}})"});
}

}  // namespace
}  // namespace morvalix::runner::brief
