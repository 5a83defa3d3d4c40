/*
 * Checks the path of a citation from label to reference. Assign fills a label map, Parse looks up
 * in that map the labels an answer cites, and ReportText prepares a role run's answer so that
 * Parse can see its summary. Most functions are driven by tables of named cases, with the name put
 * in the trace of a failure. The last test covers the JSON form of a reference and of a whole map.
 */
#include "server/internal/memory/citation/citation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace morvalix::memory::citation {
namespace {

Ref ref(std::string id, std::int64_t revision, std::string kind = "") {
  return Ref{.ID = std::move(id), .Revision = revision, .Kind = std::move(kind)};
}

TEST(CitationTest, AssignNumbersLabels) {
  Labels labels;
  EXPECT_EQ(Assign(labels, ref("a", 1)), "M1");
  EXPECT_EQ(Assign(labels, ref("b", 1)), "M2");
  // The same record and revision keep their label, with what is shown now.
  EXPECT_EQ(Assign(labels, ref("a", 1, "rule")), "M1");
  EXPECT_EQ(labels.at("M1").Kind, "rule");
  // A new revision is a different thing to cite.
  EXPECT_EQ(Assign(labels, ref("a", 2)), "M3");
  EXPECT_EQ(labels.size(), 3u);
  // The new revision took its own label, so an answer that cited M1 earlier still leads to
  // revision 1.
  EXPECT_EQ(labels.at("M1").Revision, 1);
  EXPECT_EQ(labels.at("M3").Revision, 2);
}

TEST(CitationTest, AssignTakesOneMoreThanTheHighestNumber) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::string want;
  };
  // The next number is the highest one present plus one, so M2 and M7 give M8 and the gap stays
  // open. The map sorts M10 before M9, so taking its last key would give M10 again; comparing the
  // numbers gives M11. Mx and M have no readable number and count as 0, which leads to M1.
  const Case cases[] = {
      {"empty map", {}, "M1"},
      {"gap is not filled", {"M2", "M7"}, "M8"},
      {"numbers compare as numbers", {"M9", "M10"}, "M11"},
      {"a tail that is not a number counts as zero", {"Mx", "M"}, "M1"},
      {"mixed", {"Mfoo", "M3"}, "M4"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Labels labels;
    int i = 0;
    // Each old entry gets an id other than "new"; a match on id and revision would make Assign
    // return the old label instead of a new number.
    for (const auto& l : tc.existing) labels[l] = ref("old" + std::to_string(i++), 1);
    EXPECT_EQ(Assign(labels, ref("new", 1)), tc.want);
    EXPECT_EQ(labels.at(tc.want).ID, "new");
  }
}

TEST(CitationTest, Parse) {
  // M4 is in the map but has no id, so citing it must yield nothing. M5 equals M1 in every field,
  // which shows that repeats are found by comparing references, not labels.
  const Labels labels = {
      {"M1", ref("one", 1)},
      {"M2", ref("two", 4)},
      {"M3", ref("three", 1)},
      {"M4", ref("", 1)},
      {"M5", ref("one", 1)},  // the same reference under a second label
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;  // ids in order
  };
  // Code is masked before labels are read. In the span opened by two backticks, the single one
  // between M1 and M2 has the wrong length, so both labels stay hidden until the next pair. A
  // fence of four is not closed by three. With four spaces of indent the three backticks open an
  // inline span instead, closed by the next run of exactly three. An escaped group ends at the
  // first closing bracket, so it swallows M1 in the nested case.
  const Case cases[] = {
      {"no citation", "nothing to see", {}},
      {"order of first citation without repeats", "As [M2] says, and [M1], and again [M2].", {"two", "one"}},
      {"adjacent labels", "[M1][M3]", {"one", "three"}},
      {"equal references count once", "[M1] and [M5]", {"one"}},
      {"link text is no citation", "see [M1](https://example.com/x) here", {}},
      {"a blank before the parenthesis keeps the citation", "see [M1] (rule)", {"one"}},
      {"escaped bracket is no citation", R"(literally \[M1] here, but [M3])", {"three"}},
      {"escaped group swallows up to its closing bracket", R"(\[x [M1]] and [M2])", {"two"}},
      {"leading zero is no label", "[M01] and [M02]", {}},
      {"lower case is no label", "[m1]", {}},
      {"label missing from the map", "[M9] then [M1]", {"one"}},
      {"reference without id", "[M4]", {}},
      {"inline code", "use `[M1]` as written, per [M2]", {"two"}},
      {"double backtick span", "``a ` [M1] `` then [M3]", {"three"}},
      {"span needs the same length to close", "`` [M1] ` [M2] `` [M3]", {"three"}},
      {"unclosed backtick masks to the end", "see [M3] then `code [M1] and [M2]", {"three"}},
      {"escaped backtick opens nothing", R"(\` [M1] `)", {"one"}},
      {"fenced block", "intro [M2]\n```\n[M1]\n```\nafter [M3]", {"two", "three"}},
      {"tilde fence", "~~~go\n[M1]\n~~~\n[M3]", {"three"}},
      {"single tildes are text", "~x~ [M1]", {"one"}},
      {"indented fence", "   ```\n[M1]\n   ```\n[M3]", {"three"}},
      {"fence needs a closing run as long", "````\n[M1]\n```\n[M2]\n````\n[M3]", {"three"}},
      {"fence closing run must stand alone on its line", "```\n[M1] ``` [M2]\n```\n[M3]", {"three"}},
      {"fence closing run may be indented", "```\n[M1]\n  ```  \n[M3]", {"three"}},
      {"unclosed fence masks to the end", "[M2]\n```\n[M1]\n[M3]", {"two"}},
      {"backticks after text are an inline run", "x ```[M1]``` [M3]", {"three"}},
      {"four spaces make no fence but a span", "    ```\n[M1]\n```\n[M3]", {"three"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> got;
    for (const auto& r : Parse(tc.text, labels)) got.push_back(r.ID);
    EXPECT_EQ(got, tc.want);
  }
}

TEST(CitationTest, ParseReturnsWholeReferences) {
  Labels labels = {{"M1", Ref{.ID = "a", .Revision = 3, .Kind = "rule", .Date = "2026-01-02", .Source = "chat"}}};
  auto got = Parse("per [M1]", labels);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], labels.at("M1"));
  EXPECT_TRUE(Parse("per [M1]", Labels{}).empty());
}

TEST(CitationTest, ReportText) {
  struct Case {
    const char* name;
    std::string text;
    std::string role;
    std::string want;
  };
  const std::string report = "Done.\n```json\n{\"summary\":\"kept [M3]\",\"status\":\"ok\"}\n```\n";
  // An added summary follows one newline, so a report without a summary still grows by that
  // newline. Where no report object can be read, the text must come back unchanged.
  const Case cases[] = {
      {"chat run unchanged", report, "", report},
      {"role report adds its summary", report, "developer", report + "\nkept [M3]"},
      {"last report counts",
       "```json\n{\"summary\":\"first\"}\n```\n```json\n{\"summary\":\"second\"}\n```", "reviewer",
       "```json\n{\"summary\":\"first\"}\n```\n```json\n{\"summary\":\"second\"}\n```\nsecond"},
      {"report without summary adds an empty line", "```json\n{\"status\":\"ok\"}\n```", "developer",
       "```json\n{\"status\":\"ok\"}\n```\n"},
      {"unclosed report", "```json\n{\"summary\":\"x\"}\n", "developer", "```json\n{\"summary\":\"x\"}\n"},
      {"invalid JSON", "```json\n{\"summary\":\n```", "developer", "```json\n{\"summary\":\n```"},
      {"array is no report", "```json\n[1]\n```", "developer", "```json\n[1]\n```"},
      {"no report", "plain answer", "developer", "plain answer"},
      {"fence without the json tag", "```\n{\"summary\":\"x\"}\n```", "developer", "```\n{\"summary\":\"x\"}\n```"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ReportText(tc.text, tc.role), tc.want);
  }
}

TEST(CitationTest, RoleReportSummaryIsCited) {
  Labels labels = {{"M1", ref("one", 1)}, {"M3", ref("three", 1)}};
  // The label stands inside the fenced report, which Parse masks as code. It is found only after
  // ReportText has repeated the summary below the fence.
  const std::string answer = "I changed the parser.\n```json\n{\"summary\":\"followed [M3]\"}\n```\n";
  EXPECT_TRUE(Parse(answer, labels).empty());
  auto got = Parse(ReportText(answer, "developer"), labels);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "three");
}

TEST(CitationTest, RefJSON) {
  struct Case {
    const char* name;
    Ref ref;
    std::string want;
  };
  const Case cases[] = {
      {"empty members left out", ref("a", 2), R"({"id":"a","revision":2})"},
      {"every member",
       Ref{.ID = "a", .Revision = 1, .Kind = "rule", .Date = "2026-01-02", .Source = "chat"},
       R"({"id":"a","revision":1,"kind":"rule","date":"2026-01-02","source":"chat"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    json::Writer w;
    write_json(w, tc.ref);
    EXPECT_EQ(w.str(), tc.want);
    // Reading back must turn the members left out into empty strings, or the first case would not
    // compare equal.
    EXPECT_EQ(nlohmann::json::parse(w.str()).get<Ref>(), tc.ref);
  }
  json::Writer w;
  // Keys follow byte order, not number order: "M10" comes before "M2" because 1 sorts before 2.
  write_json(w, Labels{{"M2", ref("b", 1)}, {"M10", ref("c", 1)}});
  EXPECT_EQ(w.str(), R"({"M10":{"id":"c","revision":1},"M2":{"id":"b","revision":1}})");
}

}  // namespace
}  // namespace morvalix::memory::citation
