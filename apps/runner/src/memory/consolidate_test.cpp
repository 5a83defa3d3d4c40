/*
 * Covers consolidation at three levels: the acceptance of replies, the exact question text, and a
 * whole memory task with a canned agent. The task test checks both ends, the question the agent
 * received and the frame sent out. Results are compared as encoded text, so member order counts
 * too.
 */
#include "apps/runner/src/memory/consolidate.h"

#include <gtest/gtest.h>

#include "apps/runner/src/memory/task.h"
#include "apps/runner/src/testing/adapters.h"
#include "apps/runner/src/testing/io.h"

namespace morvalix::runner::memory::consolidate {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A refusal becomes a word and an empty list becomes [], so the table can tell the two outcomes
// apart.
std::string encoded(const std::optional<std::vector<json::Ordered>>& ops) {
  if (!ops) return "refused";
  std::string out;
  for (const auto& o : *ops) out += (out.empty() ? "" : ",") + json::encode(o);
  return "[" + out + "]";
}

// op stands before ids and evidence here, so expected strings that begin with evidence show the
// sorting at work.
const std::string kOp = R"({"op":"archive","ids":["a"],"reason":"stale","evidence":[{"id":"a","quote":"q"}]})";

// The copies all use the id a. Twenty of them are still accepted, which shows that reuse of an id
// across operations is not refused on this side.
std::string ops(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + kOp;
  return R"({"operations":[)" + out + "]}";
}

TEST(MemoryConsolidate, RepliesAreAcceptedWholeOrRefused) {
  std::string ids31;
  // Gives "0" to "30", 31 different ids, so the refusal cannot come from a repeated one.
  for (int i = 0; i < 31; ++i) ids31 += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
  } cases[] = {
      {"an empty list", R"({"operations":[]})", "[]"},
      {"prose around, members sorted, extras kept",
       R"(Here: {"operations":[{"reason":"same","op":"merge","ids":["a","b"],"target":"a","text":"x",)"
       R"("evidence":[{"quote":"x","id":"a"},{"id":"b","quote":"y"}]}]} done)",
       R"([{"evidence":[{"id":"a","quote":"x"},{"id":"b","quote":"y"}],"ids":["a","b"],"op":"merge",)"
       R"("reason":"same","target":"a","text":"x"}])"},
      {"twenty operations", ops(20), "[" + [] {
         std::string s;
         for (int i = 0; i < 20; ++i) {
           s += std::string(i ? "," : "") +
                R"({"evidence":[{"id":"a","quote":"q"}],"ids":["a"],"op":"archive","reason":"stale"})";
         }
         return s;
       }() + "]"},
      {"21 operations", ops(21), "refused"},
      {"op delete", R"({"operations":[{"op":"delete","ids":["a"],"reason":"r","evidence":[1]}]})", "refused"},
      {"no ids", R"({"operations":[{"op":"keep","ids":[],"reason":"r","evidence":[1]}]})", "refused"},
      {"31 ids", R"({"operations":[{"op":"keep","ids":[)" + ids31 + R"(],"reason":"r","evidence":[1]}]})", "refused"},
      {"no evidence", R"({"operations":[{"op":"keep","ids":["a"],"reason":"r"}]})", "refused"},
      {"a blank reason", R"({"operations":[{"op":"keep","ids":["a"],"reason":"  ","evidence":[1]}]})", "refused"},
      {"one bad among good ones", R"({"operations":[)" + kOp + R"(,{"op":"keep"}]})", "refused"},
      {"no reply object", "nothing to change", "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(parse(c.answer)), c.want) << c.name;
}

TEST(MemoryConsolidate, TheQuestionHoldsTheEvidenceBetweenMarkers) {
  // Ties the test to the length of the instruction text, so an edit there that changes its size
  // needs a new number here.
  EXPECT_EQ(instructions().size(), 820u);
  EXPECT_NE(instructions().find(R"(Return ONLY JSON {"operations":[]}, at most 20 operations.)"),
            std::string_view::npos);
  // The input has records before links and text before id; the expected string has both pairs
  // swapped, and the < stays unescaped.
  const std::string q = prompt(R"({"records":[{"text":"a < b","id":"m1"}],"links":[]})");
  EXPECT_EQ(q, std::string(instructions()) + "\n" +
                   R"(<memory_evidence>{"links":[],"records":[{"id":"m1","text":"a < b"}]}</memory_evidence>)");
}

TEST(MemoryConsolidate, TheTaskAsksTheConsolidationQuestionAndSendsTheOperations) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
  } cases[] = {
      {"accepted", R"({"operations":[)" + kOp + "]}",
       R"({"kind":"memory.suggestions","operations":[{"evidence":[{"id":"a","quote":"q"}],"ids":["a"],)"
       R"("op":"archive","reason":"stale"}],"task_id":"consolidate-X","items":[]})"},
      {"no operations", R"({"operations":[]})", R"({"kind":"memory.suggestions","task_id":"consolidate-X","items":[]})"},
      {"refused", ops(21),
       R"({"kind":"memory.suggestions","task_id":"consolidate-X","items":[],"error":"invalid_output"})"},
  };
  for (const auto& c : cases) {
    contract::MemorySuggest cmd;
    cmd.task_id = "consolidate-X";
    cmd.provider = "fake";
    cmd.transcript = "";
    // Set together with consolidation: the check of the seen text at the end shows that these
    // records do not reach the question.
    cmd.key_records = {{"k1", "ignored here", 1}};
    cmd.consolidation = R"({"records":[],"links":[]})";
    // Shared ownership lets the test ask what the adapter saw after the task has ended.
    auto adapter = std::make_shared<testing::Answering>(testing::answer(c.answer));
    std::vector<std::string> frames;
    testing::run_io(
        [&]() -> asio::awaitable<void> {
          transport::LocalQueue queue(4);
          co_await run(transport::Sender::to_queue(queue), cmd, adapter, {}, oneshot::Limits{.time = 20s});
          // The loop below ends when receive returns nothing, so the queue is closed first; a
          // frame queued before that is still delivered.
          queue.close();
          while (auto r = co_await queue.receive()) {
            if (auto* f = std::get_if<transport::EncodedFrame>(&*r)) frames.push_back(f->text);
          }
        }(),
        2);
    // One encoded frame per task: a refused reply is still answered, with an error, and an empty
    // list leaves the operations member out altogether.
    EXPECT_EQ(frames, std::vector<std::string>{c.want}) << c.name;
    auto seen = adapter->seen();
    ASSERT_TRUE(seen) << c.name;
    EXPECT_EQ(seen->text, prompt(*cmd.consolidation)) << c.name;
  }
}

}  // namespace
}  // namespace morvalix::runner::memory::consolidate
