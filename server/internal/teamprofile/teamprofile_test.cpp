/*
 * Pins the exact prompt text and JSON of role profiles, and checks that decoding gives back equal
 * values. The cases build sections by position, in the order commands, boundaries, rules, focus,
 * mostly from a helper that gives every line the same citation. Comparisons are on whole strings,
 * so a changed member order, bracket or newline fails a test.
 */
#include "server/internal/teamprofile/teamprofile.h"

#include <gtest/gtest.h>

namespace morvalix::teamprofile {
namespace {

// The arguments follow the order in which Text prints them, not a strict copy of the struct:
// evidence comes second in Line and is fixed here.
Line line(std::string text, std::string command = "", std::string cwd = "", std::string boundary = "") {
  return Line{std::move(text), {Citation{"README.md", 3, "make test"}}, std::move(command), std::move(cwd),
              std::move(boundary)};
}

TEST(RoleProfileSections, Text) {
  struct Case {
    std::string name;
    Sections sections;
    std::string want;
  };
  // The third case leaves focus empty to show that its title is missing from the output. The last
  // shows that trimming reaches the end of the text but not the blanks after the dash.
  std::vector<Case> cases = {
      {"empty", {}, ""},
      {"focus only", Sections{{}, {}, {}, {line("Own the API"), line("Keep it small")}},
       "Role focus:\n- Own the API\n- Keep it small"},
      {"command and boundary brackets, command first",
       Sections{{line("Run tests", "make test", "."), line("Build web", "npm run build", "web", "ask")},
                {line("Never push", "", "", "never")},
                {line("Use tabs")},
                {}},
       "Commands:\n- Run tests [.: make test]\n- Build web [web: npm run build] [ask]\n"
       "Boundaries:\n- Never push [never]\nProject rules:\n- Use tabs"},
      {"text is trimmed", Sections{{}, {}, {line("  spaced  ")}, {}}, "Project rules:\n-   spaced"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.sections.Text(), c.want) << c.name;
}

TEST(RoleProfileSections, LinesKeepSectionOrder) {
  Sections s{{line("c")}, {line("b")}, {line("r1"), line("r2")}, {line("f")}};
  std::vector<std::string> got;
  for (const auto& l : s.Lines()) got.push_back(l.text);
  EXPECT_EQ(got, (std::vector<std::string>{"c", "b", "r1", "r2", "f"}));
}

TEST(RoleProfileSections, JSONWritesEverySectionAndRoundTrips) {
  // Covers both shapes of a line: one with command and cwd but no boundary, and one where all
  // three are empty and thus left out.
  Sections s{{line("Run tests", "make test", ".")}, {}, {}, {line("F", "", "", "")}};
  const std::string want =
      R"({"commands":[{"text":"Run tests","evidence":[{"path":"README.md","line":3,"quote":"make test"}],)"
      R"("command":"make test","cwd":"."}],"boundaries":[],"rules":[],)"
      R"("focus":[{"text":"F","evidence":[{"path":"README.md","line":3,"quote":"make test"}]}]})";
  EXPECT_EQ(SectionsJSON(s), want);
  auto back = ParseSections(want);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);

  // Null lists are read as empty and written back as [], so this text does not come back
  // unchanged. The two sections not mentioned appear as well.
  auto nulls = ParseSections(R"({"commands":null,"focus":[{"text":"x","evidence":null}]})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(SectionsJSON(*nulls), R"({"commands":[],"boundaries":[],"rules":[],"focus":[{"text":"x","evidence":[]}]})");
  // An object where a list belongs is an error, not an empty section.
  EXPECT_FALSE(ParseSections(R"({"rules":{}})"));
}

TEST(RoleProfile, JSON) {
  Profile p{"p1", "w2", "developer", 3, Sections{}, "fp", std::nullopt};
  json::Writer w;
  write_json(w, p);
  EXPECT_EQ(w.str(), R"({"project_id":"p1","worker_id":"w2","role":"developer","version":3,)"
                     R"("sections":{"commands":[],"boundaries":[],"rules":[],"focus":[]},"fingerprint":"fp",)"
                     R"("applied_at":null})");
  // The half second checks that the fraction survives writing and reading; losing it would make
  // the two profiles unequal.
  auto t = timefmt::parse_rfc3339("2026-01-02T03:04:05.5Z");
  ASSERT_TRUE(t);
  p.applied_at = *t;
  json::Writer w2;
  write_json(w2, p);
  auto back = DecodeProfile(json::Ordered::parse(w2.str()));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace morvalix::teamprofile
