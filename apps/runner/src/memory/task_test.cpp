/*
 * Runs the memory task against a fake adapter and checks what goes out on both sides: the frames
 * sent back and the question the adapter received. sent() drives the coroutine to its end with a
 * local queue as the sender and returns the encoded frames. The cases compare complete frame
 * texts, so the order of the JSON members counts too.
 */
#include "apps/runner/src/memory/task.h"

#include <gtest/gtest.h>

#include <mutex>

#include "apps/runner/src/memory/keys.h"
#include "apps/runner/src/memory/prompt.h"
#include "apps/runner/src/testing/adapters.h"
#include "apps/runner/src/testing/io.h"
#include "common/contract/payloads.h"

namespace morvalix::runner::memory {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using contract::Event;
using contract::EventType;

using testing::Answering;

// Returns the concrete type, not the adapter interface, so that a test can call seen() on it
// afterwards.
std::shared_ptr<Answering> answering(const std::string& text) { return std::make_shared<Answering>(testing::answer(text)); }

// Holds both an existing record and a key record, so the question has both of its parts.
// consolidation is not set, which sends run() down the capture branch.
contract::MemorySuggest command() {
  contract::MemorySuggest c;
  c.task_id = "t1";
  c.provider = "fake";
  c.model = "small";
  c.transcript = "User: we deploy with make ship";
  c.existing = {{"e1", contract::MemoryKind::rule, "Use tabs", "verified", {}}};
  c.key_records = {{"k1", "The port is 8080", 2}};
  return c;
}

// Collects every encoded frame, not just the first, so that a second one would make a comparison
// fail.
std::vector<std::string> sent(contract::MemorySuggest cmd, std::shared_ptr<const providers::ProviderAdapter> adapter) {
  std::vector<std::string> frames;
  // The lambda is a temporary that lives until run_io returns, so what it captured by reference
  // stays valid while the coroutine runs.
  testing::run_io(
      [&]() -> asio::awaitable<void> {
        // There is room for more than the one frame expected, because nothing is received until
        // run() has finished.
        transport::LocalQueue queue(4);
        transport::Sender sender = transport::Sender::to_queue(queue);
        co_await run(sender, std::move(cmd), std::move(adapter), {}, oneshot::Limits{.time = 20s});
        // The queue is closed before it is read, so that the loop below ends after the last frame
        // instead of waiting for another.
        queue.close();
        while (auto r = co_await queue.receive()) {
          if (auto* f = std::get_if<transport::EncodedFrame>(&*r)) frames.push_back(f->text);
        }
      }(),
      2);
  return frames;
}

// Leaves out "op", so the wanted frames also show that a missing op becomes "add". Extra members
// must start with a comma.
std::string item(const std::string& text, const std::string& extra = "") {
  return R"({"kind":"fact","text":")" + text + R"(","scope":"project","from":"user","quote":"we deploy")" + extra + "}";
}

TEST(MemoryTask, AnswersWithOneFrameOnEveryPath) {
  std::string seven;
  // Seven items are two more than the limit, and their numbers show that the first five are the
  // ones kept.
  for (int i = 1; i <= 7; ++i) seven += (i > 1 ? "," : "") + item("fact " + std::to_string(i));
  // The entry "k1" matches the key record in command(); "zz" was not asked for and must be missing
  // from the frame.
  const std::string keys = R"("key_items":[{"id":"k1","keys":["a","b","c","d","e"],"subject":"port"},{"id":"zz"}])";
  struct Case {
    std::string label;
    std::shared_ptr<const providers::ProviderAdapter> adapter;
    std::string want;
  };
  // Written out instead of built with item(), because the frame has its members in another order
  // and includes op.
  const std::string five =
      R"({"kind":"fact","text":"fact 1","scope":"project","op":"add","from":"user","quote":"we deploy"},)"
      R"({"kind":"fact","text":"fact 2","scope":"project","op":"add","from":"user","quote":"we deploy"},)"
      R"({"kind":"fact","text":"fact 3","scope":"project","op":"add","from":"user","quote":"we deploy"},)"
      R"({"kind":"fact","text":"fact 4","scope":"project","op":"add","from":"user","quote":"we deploy"},)"
      R"({"kind":"fact","text":"fact 5","scope":"project","op":"add","from":"user","quote":"we deploy"})";
  // In the prose case an object without items comes before the real reply and has to be passed
  // over. Keys without items must give both the key items and an error, while a reply whose only
  // item is refused gives an empty list and no error. In the last case the code of the failed run
  // becomes the frame's error.
  const std::vector<Case> cases = {
      {"no adapter", nullptr, R"({"kind":"memory.suggestions","task_id":"t1","items":[],"error":"provider_error"})"},
      {"seven items, prose around", answering("Sure: {\"note\":1} {\"items\":[" + seven + "]," + keys + "} done"),
       R"({"kind":"memory.suggestions","key_items":[{"id":"k1","keys":["a","b","c","d","e"],"subject":"port"}],)"
       R"("task_id":"t1","items":[)" + five + "]}"},
      {"not json", answering("nothing to keep"),
       R"({"kind":"memory.suggestions","task_id":"t1","items":[],"error":"invalid_output"})"},
      {"keys without items", answering("{" + keys + "}"),
       R"({"kind":"memory.suggestions","key_items":[{"id":"k1","keys":["a","b","c","d","e"],"subject":"port"}],)"
       R"("task_id":"t1","items":[],"error":"invalid_output"})"},
      {"nothing passes", answering(R"({"items":[{"kind":"rule","text":"x","scope":"project","from":"assistant","quote":"q"}]})"),
       R"({"kind":"memory.suggestions","task_id":"t1","items":[]})"},
      {"model invalid",
       std::make_shared<Answering>(std::vector<Event>{
           contract::make_event(EventType::run_failed, contract::Failure{"model_invalid", {}})}),
       R"({"kind":"memory.suggestions","task_id":"t1","items":[],"error":"model_invalid"})"},
  };
  for (const auto& c : cases) {
    // Comparing with a list of one checks the number of frames as well as the text.
    EXPECT_EQ(sent(command(), c.adapter), std::vector<std::string>{c.want}) << c.label;
  }
}

TEST(MemoryTask, AsksOneQuestionWithThePromptAndKeySection) {
  auto adapter = answering("{\"items\":[]}");
  // The frames are ignored here; only the question seen by the adapter matters.
  sent(command(), adapter);
  auto run = adapter->seen();
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->run_id, "memory-t1");
  // The thread and the effort are not filled in by request(), so they must arrive empty.
  EXPECT_EQ(run->thread_id, "");
  EXPECT_EQ(run->provider, "fake");
  EXPECT_EQ(run->model, "small");
  EXPECT_FALSE(run->effort.has_value());
  const auto cmd = command();
  // An exact match shows that nothing is put between the two parts or added after them.
  EXPECT_EQ(run->text, prompt(cmd.transcript, cmd.existing, cmd.repo_rules) + keys::prompt(cmd.key_records));
  EXPECT_TRUE(run->one_shot);
  EXPECT_EQ(task_key("t1"), "memory:t1");
}

}  // namespace
}  // namespace morvalix::runner::memory
