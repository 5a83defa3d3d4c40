/*
 * Checks the reader at two levels with tables of literal JSON: ItemCheck feeds single items to
 * valid, AnswerToBrief feeds whole answers to brief. In both tables an empty want means the input
 * is refused. The transcript has an assistant message between two user messages, so that breaking
 * the user-source rule can be told apart from citing an unknown id. The last test covers the list
 * cap.
 */
#include "apps/runner/src/brief/parse.h"

#include <gtest/gtest.h>

#include "common/jsonread/parse.h"

namespace morvalix::runner::brief {
namespace {

using contract::Brief;
using contract::BriefItem;
using contract::Speaker;
using contract::TranscriptMessage;

std::vector<TranscriptMessage> chat() {
  return {{"u1", Speaker::user, "Build a CSV export."},
          {"a1", Speaker::assistant, "Shall I add Excel too?"},
          {"u2", Speaker::user, "No, not now. Use semicolons."}};
}

// Dereferences the parse result without looking at it, so s must be valid JSON.
json::Ordered J(std::string_view s) { return *jsonread::parse(s); }

TEST(BriefParse, ItemCheck) {
  struct Case {
    std::string label;
    std::string value;
    bool need_user;
    std::optional<BriefItem> want;
  };
  // In the repeat case u2, a1, u2, u1 becomes u2, a1, u1: the first mention fixes the place. An
  // unknown id is only dropped from its item, whereas a source of the wrong type refuses the whole
  // item, even beside a good one.
  const std::vector<Case> cases = {
      {"user source", R"({"text":"CSV export","sources":["u1"]})", true, BriefItem{"CSV export", {"u1"}}},
      {"text trimmed", R"({"text":"  CSV export \n","sources":["u1"]})", true, BriefItem{"CSV export", {"u1"}}},
      {"unknown id dropped", R"({"text":"t","sources":["zz","u2"]})", true, BriefItem{"t", {"u2"}}},
      {"repeat dropped, order kept", R"({"text":"t","sources":["u2","a1","u2","u1"]})", true,
       BriefItem{"t", {"u2", "a1", "u1"}}},
      {"assistant only, user required", R"({"text":"t","sources":["a1"]})", true, std::nullopt},
      {"assistant only, not required", R"({"text":"t","sources":["a1"]})", false, BriefItem{"t", {"a1"}}},
      {"blank text", R"({"text":"   ","sources":["u1"]})", true, std::nullopt},
      {"no known source", R"({"text":"t","sources":["x","y"]})", false, std::nullopt},
      {"empty sources", R"({"text":"t","sources":[]})", false, std::nullopt},
      {"missing sources", R"({"text":"t"})", false, std::nullopt},
      {"missing text", R"({"sources":["u1"]})", false, std::nullopt},
      {"text of wrong type", R"({"text":3,"sources":["u1"]})", false, std::nullopt},
      {"source of wrong type", R"({"text":"t","sources":["u1",2]})", false, std::nullopt},
      {"string", R"("CSV export")", false, std::nullopt},
      {"null", "null", false, std::nullopt},
      {"extra members ignored", R"({"text":"t","sources":["u1"],"why":"x"})", true, BriefItem{"t", {"u1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid(J(c.value), chat(), c.need_user), c.want) << c.label;
  }
}

std::vector<std::string> texts(const std::vector<BriefItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.text);
  return out;
}

// Builds a JSON array of n items, d0 to d(n-1), each citing the user message u2 so that it passes
// valid on its own.
std::string decisions(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ",";
    s += R"({"text":"d)" + std::to_string(i) + R"(","sources":["u2"]})";
  }
  return s + "]";
}

TEST(BriefParse, AnswerToBrief) {
  // A bare member without braces, so that a case can join further members to it or place the
  // object after other text.
  const std::string goal = R"("goal":{"text":"CSV export","sources":["u1"]})";
  struct Case {
    std::string label;
    std::string answer;
    std::vector<TranscriptMessage> transcript;
    std::optional<Brief> want;
  };
  const BriefItem g{"CSV export", {"u1"}};
  // An object without a goal is no reply, so the search moves on from {"decisions":[]} to the
  // later object. A goal that is present but fails valid, such as null or a plain string, ends the
  // brief instead. With an empty transcript no cited id is known, so the same goal that passes
  // elsewhere fails.
  const std::vector<Case> cases = {
      {"full reply",
       "{" + goal +
           R"(,"decisions":[{"text":"semicolons","sources":["u2","u2"]}],"out_of_scope":[{"text":"Excel","sources":["a1","u2"]}],"open_questions":[{"text":"encoding?","sources":["a1"]}]})",
       chat(),
       Brief{g, {{"semicolons", {"u2"}}}, {{"Excel", {"a1", "u2"}}}, {{"encoding?", {"a1"}}}}},
      {"lists absent", "{" + goal + "}", chat(), Brief{g, {}, {}, {}}},
      {"goal only from the assistant", R"({"goal":{"text":"x","sources":["a1"]}})", chat(), std::nullopt},
      {"goal a string", R"({"goal":"CSV export","decisions":[]})", chat(), std::nullopt},
      {"goal null", R"({"goal":null})", chat(), std::nullopt},
      {"no goal, later object with one", R"({"decisions":[]} then {)" + goal + "}", chat(), Brief{g, {}, {}, {}}},
      {"empty transcript", "{" + goal + "}", {}, std::nullopt},
      {"no json", "I cannot help with that.", chat(), std::nullopt},
      {"prose and an earlier non-reply object",
       "Sure. Example: {\"note\":1}. Here:\n```json\n{" + goal + "}\n```", chat(), Brief{g, {}, {}, {}}},
      {"failing items dropped",
       "{" + goal +
           R"(,"decisions":[{"text":"   ","sources":["u2"]},{"text":"only assistant","sources":["a1"]},"plain",{"text":"kept","sources":["nope","u2"]}]})",
       chat(), Brief{g, {{"kept", {"u2"}}}, {}, {}}},
      {"out of scope needs a user source", "{" + goal + R"(,"out_of_scope":[{"text":"x","sources":["a1"]}]})",
       chat(), Brief{g, {}, {}, {}}},
      // A list that is not a list makes the object no reply at all.
      {"decisions null", "{" + goal + R"(,"decisions":null})", chat(), std::nullopt},
      {"decisions an object", "{" + goal + R"(,"decisions":{}})", chat(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(brief(c.answer, c.transcript), c.want) << c.label;
  }
}

TEST(BriefParse, TakesTheFirstTenPassingItems) {
  // Twelve valid decisions after one that fails: the first ten that pass.
  std::string list = decisions(12);
  // Position 1 is just after the opening bracket, so the bad item comes first. It cites only a1
  // and fails, which leaves d0 to d9 as the ten kept items and cuts off d10 and d11.
  list.insert(1, R"({"text":"bad","sources":["a1"]},)");
  auto b = brief(R"({"goal":{"text":"g","sources":["u1"]},"decisions":)" + list + R"(,"open_questions":)" +
                     decisions(11) + "}",
                 chat());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(texts(b->decisions),
            (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9"}));
  // Open questions fall under the same cap: eleven passing items give ten.
  EXPECT_EQ(b->open_questions.size(), 10u);
}

}  // namespace
}  // namespace morvalix::runner::brief
