/*
 * Pins down how briefs are read, checked and rendered, mostly through tables of raw JSON with the
 * expected result. The SourcedBrief tests expect repair against a fixed set of message ids, the
 * EditedBrief tests expect refusal without repair beyond trimming. The remaining tests cover the
 * key check behind EditedBrief and the exact text of Render, including how cleaning changes the
 * item numbers. Each table row carries a name or its raw input, printed when it fails.
 */
#include <gtest/gtest.h>

#include "server/internal/plans/leadtext/leadtext.h"

namespace morvalix::plans::leadtext {
namespace {

using contract::Brief;
using contract::BriefItem;

// The cases use ids such as "x", "y" and "zz" for messages outside this set.
const std::set<std::string> kKnown = {"m1", "m2", "m3"};

TEST(SourcedBrief, CleansItemsAgainstTheKnownMessages) {
  struct Case {
    std::string name;
    std::string raw;
    bool ok;
    // Compared for refused briefs too, since the cleaned remains are part of the result.
    Brief want;
  };
  // In the dropping case six decisions go in: the second is blank, the third cites only "zz", the
  // fourth has an empty source list and the fifth has none. Only "a" and "e" are left, at
  // positions 0 and 1.
  const std::vector<Case> cases = {
      {"clean brief kept as it is",
       R"({"goal":{"text":"Add dark mode","sources":["m1"]},"decisions":[{"text":"Toggle in settings","sources":["m2"]}],)"
       R"("out_of_scope":[{"text":"Themes","sources":["m3"]}],"open_questions":[{"text":"Default?","sources":["m1","m2"]}]})",
       true,
       Brief{{"Add dark mode", {"m1"}},
             {{"Toggle in settings", {"m2"}}},
             {{"Themes", {"m3"}}},
             {{"Default?", {"m1", "m2"}}}}},
      {"text trimmed, unknown sources dropped, repeats and order kept",
       R"({"goal":{"text":"  Add dark mode \n","sources":["x","m2","m1","m2"]}})", true,
       Brief{{"Add dark mode", {"m2", "m1", "m2"}}, {}, {}, {}}},
      {"goal citing only unknown messages refused, valid decisions still kept",
       R"({"goal":{"text":"g","sources":["x","y"]},"decisions":[{"text":"d","sources":["m1"]}]})", false,
       Brief{{"g", {}}, {{"d", {"m1"}}}, {}, {}}},
      {"blank goal refused", R"({"goal":{"text":" \t ","sources":["m1"]}})", false, Brief{{"", {"m1"}}, {}, {}, {}}},
      {"goal absent refused", R"({"decisions":[{"text":"d","sources":["m1"]}]})", false,
       Brief{{}, {{"d", {"m1"}}}, {}, {}}},
      {"blank or unsourced items dropped, the rest close up in order",
       R"({"goal":{"text":"g","sources":["m1"]},"decisions":[{"text":"a","sources":["m1"]},{"text":"  ","sources":["m1"]},)"
       R"({"text":"b","sources":["zz"]},{"text":"c","sources":[]},{"text":"d"},{"text":"e","sources":["m3"]}]})",
       true, Brief{{"g", {"m1"}}, {{"a", {"m1"}}, {"e", {"m3"}}}, {}, {}}},
      {"unknown members ignored, null lists read as empty",
       R"({"goal":{"text":"g","sources":["m1"],"extra":1},"decisions":null,"out_of_scope":null,"note":"x"})", true,
       Brief{{"g", {"m1"}}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    auto got = SourcedBrief(c.raw, kKnown);
    EXPECT_EQ(got.ok, c.ok) << c.name;
    EXPECT_EQ(got.brief, c.want) << c.name;
  }
}

// These inputs fail before the cleaning step, either in the JSON parser or in the loose reader, so
// nothing is trimmed or filtered.
TEST(SourcedBrief, UnreadableTextIsRefused) {
  struct Case {
    std::string name;
    std::string raw;
    Brief want;  // as far as it was read, not cleaned
  };
  // The first two rows fail as JSON and leave the brief empty. In the fourth the goal keeps its
  // spaces and the unknown "x", which cleaning would have removed. In the last, the sources arrive
  // although the text beside them has the wrong type.
  const std::vector<Case> cases = {
      {"not json", "goal: add dark mode", {}},
      {"trailing text", R"({"goal":{"text":"g","sources":["m1"]}} and more)", {}},
      {"array", R"([{"text":"g","sources":["m1"]}])", {}},
      {"list of the wrong type; the goal was still read",
       R"({"goal":{"text":" g ","sources":["m1","x"]},"decisions":"none"})",
       Brief{{" g ", {"m1", "x"}}, {}, {}, {}}},
      {"text of the wrong type", R"({"goal":{"text":7,"sources":["m1"]}})", Brief{{"", {"m1"}}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    auto got = SourcedBrief(c.raw, kKnown);
    EXPECT_FALSE(got.ok) << c.name;
    EXPECT_EQ(got.brief, c.want) << c.name;
  }
}

TEST(EditedBrief, ChecksTheUsersEdit) {
  // Starts with a comma and closes the outer object, so a case that uses it stops right after the
  // goal's value and varies only that part.
  const std::string tail = R"(,"decisions":[],"out_of_scope":[],"open_questions":[]})";
  struct Case {
    std::string name;
    std::string raw;
    bool ok;
  };
  // Sources may be empty or left out here, as the user's own items need not rest on a message. All
  // four keys must be there, though: an empty open_questions passes while an absent or null one is
  // refused.
  const std::vector<Case> cases = {
      {"complete edit", R"({"goal":{"text":"g","sources":["m1"]})" + tail, true},
      {"empty open_questions passes", R"({"goal":{"text":"g","sources":[]},"decisions":[],"out_of_scope":[],"open_questions":[]})", true},
      {"extra member refused", R"({"goal":{"text":"g","sources":[]},"extra":1)" + tail, false},
      {"extra item member refused", R"({"goal":{"text":"g","sources":[],"why":"x"})" + tail, false},
      {"open_questions missing refused",
       R"({"goal":{"text":"g","sources":[]},"decisions":[],"out_of_scope":[]})", false},
      {"open_questions null refused",
       R"({"goal":{"text":"g","sources":[]},"decisions":[],"out_of_scope":[],"open_questions":null})", false},
      {"goal null refused", R"({"goal":null)" + tail, false},
      {"goal missing refused", R"({"decisions":[],"out_of_scope":[],"open_questions":[]})", false},
      {"text of the wrong type refused", R"({"goal":{"text":1,"sources":[]})" + tail, false},
      {"list of the wrong type refused",
       R"({"goal":{"text":"g"},"decisions":{},"out_of_scope":[],"open_questions":[]})", false},
      {"sources of the wrong type refused", R"({"goal":{"text":"g","sources":"m1"})" + tail, false},
      {"blank goal refused", R"({"goal":{"text":"  ","sources":["m1"]})" + tail, false},
      {"blank list item refused",
       R"({"goal":{"text":"g"},"decisions":[{"text":"d"}],"out_of_scope":[{"text":" \n"}],"open_questions":[]})",
       false},
      {"null list item refused",
       R"({"goal":{"text":"g"},"decisions":[null],"out_of_scope":[],"open_questions":[]})", false},
      {"trailing text refused", R"({"goal":{"text":"g"})" + tail + " x", false},
      {"duplicate key refused", R"({"goal":{"text":"g"},"goal":{"text":"h"})" + tail, false},
      {"not an object refused", "[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EditedBrief(c.raw).ok, c.ok) << c.name;
  }
}

// The missing open_questions alone causes the refusal. The strict reader accepts the text, so the
// trimming still runs and " g " comes back as "g".
TEST(EditedBrief, RefusedEditStillComesBackCleaned) {
  auto got = EditedBrief(R"({"goal":{"text":" g "},"decisions":[{"text":" d"}],"out_of_scope":[]})");
  EXPECT_FALSE(got.ok);
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(got.brief, (Brief{{"g", {}}, {{"d", {}}}, {}, {}}));
}

// "zz" is no known message and appears twice, yet both copies stay: this path takes no set of
// known ids to filter by. Null and absent sources both read as an empty list.
TEST(EditedBrief, TrimsTextsAndKeepsSourcesAsGiven) {
  auto got = EditedBrief(
      R"({"goal":{"text":"  g  ","sources":["zz","m1","zz"]},"decisions":[{"text":"d"}],)"
      R"("out_of_scope":[{"text":" o","sources":null}],"open_questions":[{"text":"q ","sources":["m2"]}]})");
  // Stops the test here on a refusal, since comparing the brief would then add nothing.
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.brief, (Brief{{"g", {"zz", "m1", "zz"}}, {{"d", {}}}, {{"o", {}}}, {{"q", {"m2"}}}}));
}

// A key counts as missing when it is absent or null, and the order of the key list decides which
// one is reported. With both "b" and "c" null the answer is "b".
TEST(BriefMissingKey, FirstAbsentOrNullKey) {
  const std::vector<std::string_view> keys = {"a", "b", "c"};
  struct Case {
    std::string raw;
    std::string want;
  };
  // Values such as false, 0, [] and the quoted string "null" count as present; only a bare null
  // does not. Spaces around a null make no difference.
  const Case cases[] = {
      {R"({"a":1,"b":[],"c":{}})", ""},
      {R"({"a":1,"c":{}})", "b"},
      {R"({"a":1,"b":null,"c":null})", "b"},
      {R"({"a" : null ,"b":1,"c":1})", "a"},
      {R"({"a":"null","b":false,"c":0})", ""},
      {R"({"a":1,"b":null,"b":2,"c":3})", ""},  // the last of a repeated key counts
      {R"({"a":1,"b":2,"b":null,"c":3})", "b"},
      {R"({"a":1,"b":2,"c":3} tail)", "a"},  // unreadable: every key is missing
      {"[1,2,3]", "a"},
      {"", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(missingKey(c.raw, keys), c.want) << c.raw;
  // With no keys to look for, the answer is empty before the text is even read.
  EXPECT_EQ(missingKey("{}", {}), "");
}

// The expected strings are compared whole, so a changed heading, space or newline fails here.
TEST(BriefRender, ListsItemsByTheirNames) {
  EXPECT_EQ(Render(Brief{{"Add dark mode", {"m1"}}, {}, {}, {}}),
            "Brief (from the user's conversation):\ngoal: Add dark mode\n");

  // Sources are set but must not show in the output, and the angle brackets must come through
  // unescaped.
  const Brief full{{"Add dark mode", {"m1"}},
                   {{"Toggle in settings", {"m1"}}, {"Follow the system <theme>", {"m2"}}},
                   {{"Custom themes", {"m3"}}},
                   {{"Which default?", {"m1"}}}};
  EXPECT_EQ(Render(full),
            "Brief (from the user's conversation):\n"
            "goal: Add dark mode\n"
            "Decisions:\n"
            "- decisions[0]: Toggle in settings\n"
            "- decisions[1]: Follow the system <theme>\n"
            "Out of scope:\n"
            "- out_of_scope[0]: Custom themes\n"
            "Open questions:\n"
            "- open_questions[0]: Which default?\n");

  // Empty lists in the middle leave no heading or blank line behind. The question has no source
  // and is still printed, because filtering belongs to SourcedBrief and not to Render.
  const Brief questions_only{{"g", {}}, {}, {}, {{"q", {}}}};
  EXPECT_EQ(Render(questions_only), "Brief (from the user's conversation):\ngoal: g\nOpen questions:\n- open_questions[0]: q\n");
}

// Names are given from positions after cleaning. "kept" is the second decision in the input but
// becomes decisions[0], so a reference must be resolved against the cleaned brief, not the raw
// text.
TEST(BriefRender, DroppedItemsShiftTheNamesDown) {
  auto got = SourcedBrief(
      R"({"goal":{"text":"g","sources":["m1"]},"decisions":[{"text":"gone","sources":["x"]},{"text":"kept","sources":["m2"]}]})",
      kKnown);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(Render(got.brief), "Brief (from the user's conversation):\ngoal: g\nDecisions:\n- decisions[0]: kept\n");
}

}  // namespace
}  // namespace morvalix::plans::leadtext
