/*
 * Checks the four functions on small hand-built candidate lists and compares the ids, in order, or
 * the Resolution of a candidate. The lists come from one helper that gives the candidates the same
 * project and times, so a case changes just the fields it is about and a difference in the result
 * can be traced to them. The strength cases link their pair through the Conflicts list instead of
 * through texts, which keeps the choice of a winner apart from the detection of a contradiction.
 * Where several rivals compete, the list is also passed in another order, because the winner must
 * not depend on position.
 */
#include "server/internal/memory/conflicts/conflicts.h"

#include <gtest/gtest.h>

#include "server/internal/store/db/sqlfn/functions.h"

namespace morvalix::memory::conflicts {
namespace {

}  // namespace

// Stands in the namespace of Resolution and outside the unnamed one, because gtest finds it by
// argument-dependent lookup. Without it a failed comparison would print the raw bytes of the
// struct.
void PrintTo(const Resolution& r, std::ostream* os) {
  *os << "{conflicts:";
  for (const auto& id : r.Conflicts) *os << " " << id;
  *os << ", superseded_by: " << r.SupersededBy << "}";
}

namespace {

// Dereferences the parse result without a check, so it is meant for literals that are valid RFC
// 3339.
timefmt::Time at(const std::string& text) { return *timefmt::parse_rfc3339(text); }

// A verified, automatic rule of project p1, created and updated at the same moment. Two of these
// tie on strength until a test changes one of them.
MemoryCandidate cand(std::string id, std::string status = "verified", std::string kind = "rule") {
  MemoryCandidate c;
  c.ID = std::move(id);
  c.Scope = "project";
  c.ProjectID = "p1";
  c.Kind = std::move(kind);
  // Reads c.ID because id has been moved from by now.
  c.Text = "text of " + c.ID;
  c.Status = std::move(status);
  c.Origin = "auto";
  c.CreatedAt = at("2026-01-01T00:00:00Z");
  c.UpdatedAt = c.CreatedAt;
  return c;
}

std::vector<std::string> ids(const std::vector<MemoryCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.ID);
  return out;
}

// The two texts differ in one word, which reverses the order of the steps, so on one subject they
// contradict each other.
constexpr std::string_view kBefore = "Run the database migrations before the integration tests";
constexpr std::string_view kAfter = "Run the database migrations after the integration tests";

TEST(AnalyzeTest, ContradictingRulesOnOneSubject) {
  // Checks the premise first: if the matcher stopped seeing a contradiction here, the test would
  // stop at this line and not blame Analyze.
  ASSERT_TRUE(store::db::sqlfn::MemoryConflict("database migrations", kBefore, "database migrations", kAfter));
  auto a = cand("a"), b = cand("b");
  a.Subject = b.Subject = "database migrations";
  a.Text = kBefore;
  b.Text = kAfter;
  b.UpdatedAt = at("2026-02-01T00:00:00Z");
  std::vector<MemoryCandidate> list{a, b};
  auto res = Analyze(list);
  // Both were created on January 1, but b was updated on February 1, so b supersedes a. The index
  // operator of the map inserts an empty Resolution for an absent id, so a missing entry shows up
  // as a mismatch.
  EXPECT_EQ(res["a"], (Resolution{{"b"}, "b"}));
  // The winner lists the conflict too; just its SupersededBy stays empty.
  EXPECT_EQ(res["b"], (Resolution{{"a"}, ""}));
  EXPECT_EQ(ids(Select(list)), std::vector<std::string>{"b"});
}

// The texts are the contradicting pair from above, so it is the differing subjects alone that keep
// these two apart.
TEST(AnalyzeTest, UnrelatedSubjectsDoNotMeet) {
  auto a = cand("a"), b = cand("b");
  a.Subject = "database migrations";
  b.Subject = "release notes";
  a.Text = kBefore;
  b.Text = kAfter;
  std::vector<MemoryCandidate> list{a, b};
  EXPECT_TRUE(Analyze(list).empty());
}

// Each case: two candidates the store lists as conflicting, and who ends up superseded.
TEST(AnalyzeTest, Strength) {
  // With conflict false the result must have no entries at all, and the two superseded fields are
  // not looked at.
  struct Case {
    std::string name;
    std::function<void(MemoryCandidate& a, MemoryCandidate& b)> setup;
    std::string superseded_a, superseded_b;
    bool conflict = true;
  };
  const Case cases[] = {
      {"newer update wins", [](auto&, auto& b) { b.UpdatedAt = at("2026-03-01T00:00:00Z"); }, "b", ""},
      {"later creation breaks a tie of touch times",
       [](auto& a, auto& b) {
         // Both were last touched on March 1. a dates from January and b from March, so the later
         // creation decides for b.
         a.UpdatedAt = at("2026-03-01T00:00:00Z");
         b.CreatedAt = b.UpdatedAt = at("2026-03-01T00:00:00Z");
       },
       "b", ""},
      {"equal strength supersedes nothing", [](auto&, auto&) {}, "", ""},
      {"project beats an older global",
       [](auto& a, auto& b) {
         // The global record was updated in June and the project's in January, yet the project's
         // wins: scope outweighs recency.
         a.Scope = "global";
         a.ProjectID = "";
         a.UpdatedAt = at("2026-06-01T00:00:00Z");
         (void)b;
       },
       "b", ""},
      {"a global and another project's record still meet",
       [](auto& a, auto&) {
         // The times are equal here, so scope alone decides for b.
         a.Scope = "global";
         a.ProjectID = "";
       },
       "b", ""},
      {"records of two projects never meet", [](auto& a, auto&) { a.ProjectID = "p2"; }, "", "", false},
      {"a project record without project id does not meet a global one",
       [](auto& a, auto& b) {
         // b keeps the project scope but names no project, and then neither record gets an entry.
         a.Scope = "global";
         a.ProjectID = "";
         b.ProjectID = "";
       },
       "", "", false},
      {"user-stated beats newer automatic",
       [](auto& a, auto& b) {
         // The user's statement in a outweighs the two months by which b is newer.
         a.Status = b.Status = "auto";
         a.StatedBy = "user";
         b.UpdatedAt = at("2026-03-01T00:00:00Z");
       },
       "", "a"},
      {"terminal auto record of the user is not trusted",
       [](auto& a, auto& b) {
         // b has the origin "user" and is newer, but with the source kind "terminal" that origin
         // does not lift it to the level of a.
         a.Status = b.Status = "auto";
         a.StatedBy = "user";
         b.Origin = "user";
         b.SourceKind = "terminal";
         b.UpdatedAt = at("2026-03-01T00:00:00Z");
       },
       "", "a"},
      {"verified external record stays trusted",
       [](auto& a, auto& b) {
         // b is verified, so its external source does not cost it the win over an automatic record
         // updated two months later.
         a.Status = "auto";
         b.SourceKind = "external";
         a.UpdatedAt = at("2026-03-01T00:00:00Z");
       },
       "b", ""},
      {"facts only collect conflicts",
       [](auto& a, auto& b) {
         // b is newer and would win between rules; as facts both keep an empty SupersededBy and
         // still name each other.
         a.Kind = b.Kind = "fact";
         b.UpdatedAt = at("2026-03-01T00:00:00Z");
       },
       "", ""},
      {"pinned only collects conflicts",
       [](auto& a, auto& b) {
         // The older record is the pinned one here, and the pin keeps it from being superseded.
         a.Pinned = true;
         b.UpdatedAt = at("2026-03-01T00:00:00Z");
       },
       "", ""},
      {"pinned winner supersedes nothing", [](auto&, auto& b) { b.Pinned = true; b.UpdatedAt = at("2026-03-01T00:00:00Z"); },
       "", ""},
      {"different kinds never conflict", [](auto&, auto& b) { b.Kind = "decision"; }, "", "", false},
      {"a proposed record never conflicts",
       [](auto&, auto& b) {
         // b is newer, but its status keeps it out of the comparison, so a gets no entry either.
         b.Status = "proposed";
         b.UpdatedAt = at("2026-03-01T00:00:00Z");
       },
       "", "", false},
  };
  for (const auto& c : cases) {
    auto a = cand("a"), b = cand("b");
    // The setups leave Subject and Text alone, so this list is what links the pair. b must still
    // report a, which means that Analyze has to apply the link in both directions.
    a.Conflicts = {"b"};  // listed one way only
    c.setup(a, b);
    std::vector<MemoryCandidate> list{a, b};
    auto res = Analyze(list);
    if (!c.conflict) {
      EXPECT_TRUE(res.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(res["a"], (Resolution{{"b"}, c.superseded_a})) << c.name;
    EXPECT_EQ(res["b"], (Resolution{{"a"}, c.superseded_b})) << c.name;
  }
}

TEST(AnalyzeTest, StrongestRivalSupersedes) {
  // l is beaten by a newer and a trusted rival: the trusted one wins.
  auto l = cand("l", "auto"), newer = cand("n", "auto"), trusted = cand("t");
  newer.UpdatedAt = at("2026-05-01T00:00:00Z");
  // The last id belongs to no candidate in the list, so it must not appear among the conflicts of
  // l.
  l.Conflicts = {"n", "t", "missing-id"};
  for (const auto& order : {std::vector{l, newer, trusted}, std::vector{trusted, newer, l}}) {
    auto res = Analyze(order);
    EXPECT_EQ(res["l"], (Resolution{{"n", "t"}, "t"}));
    EXPECT_EQ(res["n"].SupersededBy, "");  // n and t are not linked
  }
  // Two equally strong rivals: the smaller id.
  auto x = cand("x", "auto"), larger = cand("r2"), smaller = cand("r1");
  // Both rivals are verified and have equal times, which leaves the id as the tie-break: "r1"
  // sorts before "r2" in either order of the list.
  x.Conflicts = {"r1", "r2"};
  for (const auto& order : {std::vector{x, larger, smaller}, std::vector{smaller, larger, x}}) {
    EXPECT_EQ(Analyze(order)["x"].SupersededBy, "r1");
  }
}

TEST(InTimeTest, Yesterday) {
  // Yesterday therefore runs from 2026-12-16T00:00:00Z up to, but not including,
  // 2026-12-17T00:00:00Z.
  const auto now = at("2026-12-17T10:00:00Z");
  auto touched = [](std::string id, std::string created, std::string updated, std::string kind = "fact") {
    auto c = cand(std::move(id), "verified", std::move(kind));
    c.CreatedAt = at(created);
    c.UpdatedAt = at(updated);
    return c;
  };
  // The last update decides, not the creation: "updated" dates from December 1 but was changed on
  // the 16th and stays, while "later" was created on the 16th, changed on the 17th and goes.
  // "start" lies on the included bound and "before" one second ahead of it.
  std::vector<MemoryCandidate> list{
      touched("in", "2026-12-16T12:00:00Z", "2026-12-16T12:00:00Z"),
      touched("start", "2026-12-16T00:00:00Z", "2026-12-16T00:00:00Z"),
      touched("before", "2026-12-15T23:59:59Z", "2026-12-15T23:59:59Z"),
      touched("today", "2026-12-17T00:00:00Z", "2026-12-17T00:00:00Z"),
      touched("updated", "2026-12-01T00:00:00Z", "2026-12-16T08:00:00Z"),
      touched("later", "2026-12-16T08:00:00Z", "2026-12-17T01:00:00Z"),
      touched("rule", "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z", "rule"),
      touched("pref", "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z", "preference"),
      touched("pinned", "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z"),
  };
  // Relies on "pinned" being the last entry of the list.
  list.back().Pinned = true;
  const std::vector<std::string> all = ids(list);
  const std::vector<std::string> kept{"in", "start", "updated", "rule", "pref", "pinned"};
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // The word must stand alone in any letter case, so "yesterdays" does not count, while the
  // Turkish form "dünkü" does. An "id=" lookup switches the filter off even next to the word.
  const Case cases[] = {
      {"what did we decide yesterday?", kept},
      {"YESTERDAY", kept},
      {"Dün ne karar verdik", kept},
      {"dünkü toplantı", kept},
      {"id=abc yesterday", all},
      {"yesterdays notes", all},
      {"what did we decide", all},
      {"", all},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(InTime(list, c.query, now)), c.want) << c.query;
}

TEST(ForTopicTest, SiblingIdentifiers) {
  auto text = [](std::string id, std::string t, bool pinned = false) {
    auto c = cand(std::move(id));
    c.Text = std::move(t);
    c.Pinned = pinned;
    return c;
  };
  // For a query about user_id just "sibling" goes. "both" names user_id as well, account_id in
  // "other" has a different first part, and "pinned" names only a sibling but is kept by its pin.
  std::vector<MemoryCandidate> list{
      text("sibling", "The user_name column is unique"),
      text("both", "user_name and user_id are both indexed"),
      text("named", "user_id is a UUID"),
      text("other", "account_id is a number"),
      text("plain", "users sign in with passkeys"),
      text("pinned", "user_email is optional", true),
  };
  const std::vector<std::string> all = ids(list);
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // Three spellings of one identifier must give the same result. A bare "user", or a longer word
  // that merely starts with "userid", names no identifier and filters nothing.
  const Case cases[] = {
      {"what is user_id?", {"both", "named", "other", "plain", "pinned"}},
      {"what is userId", {"both", "named", "other", "plain", "pinned"}},
      {"what is the user id", {"both", "named", "other", "plain", "pinned"}},
      {"tell me about account_id", all},  // no sibling of account_id is named
      {"user", all},
      {"useridentity", all},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(ForTopic(list, c.query)), c.want) << c.query;
}

TEST(ConflictsTest, EmptyInput) {
  std::vector<MemoryCandidate> none;
  EXPECT_TRUE(Analyze(none).empty());
  EXPECT_TRUE(Select(none).empty());
  // The real clock will do, since an empty list gives an empty result on any day.
  EXPECT_TRUE(InTime(none, "yesterday", timefmt::now()).empty());
  EXPECT_TRUE(ForTopic(none, "user_id").empty());
}

}  // namespace
}  // namespace morvalix::memory::conflicts
