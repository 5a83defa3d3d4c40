/*
 * Checks how records, plan notes and history texts become items, which of them are chosen under a
 * character budget, and what the text and manifest then report. The selection tests build items
 * with recordItem, noteItems, order or the local helper sized, pass them to pickLabels and read
 * the manifest to see what was shown. Their limits rest on exact rendered lengths: the first item
 * of a section also pays for its heading line and a blank line. A change to a heading or to a
 * share of the budget therefore moves the numbers used here.
 */
#include "server/internal/memory/block.h"

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "server/internal/memory/recordfmt/recordfmt.h"
#include "server/internal/memory/testing_test.h"

namespace morvalix::memory {
namespace {

using testing::automatic;
using testing::candidate;

// A plan-note item of `chars` characters (final line feed included) under
// the one-letter header "H", whose heading costs 5 + 1.
item sized(int section, std::size_t chars, bool fixed = false, bool untrusted = false) {
  // The counter runs on across the tests of one process, so each item has its own id and shown can
  // find it by that alone. The values depend on which tests ran before; do not compare them with
  // literals.
  static std::int64_t next = 0;
  item it;
  it.section = section;
  it.noteID = ++next;
  it.reason = "branch_note";
  it.header = "H";
  it.fixed = fixed;
  it.untrusted = untrusted;
  // chars must be at least 1: the subtraction is unsigned, so 0 would wrap to a huge length. With
  // 1 the text is just the line feed.
  it.text = std::string(chars - 1, 'x') + "\n";
  return it;
}

// How many of the given items the block shows.
std::size_t shown(const Context& c, const std::vector<item>& items) {
  // Adds up occurrences instead of testing for presence, so a note filed twice would push the sum
  // above the expected number.
  std::size_t n = 0;
  for (const auto& it : items) {
    n += std::count(c.manifest.Notes.begin(), c.manifest.Notes.end(), it.noteID);
  }
  return n;
}

TEST(MemoryBlock, RecordItemsTakeTheirReasonFromTrust) {
  auto pinned_stale = candidate("m1", "fact", "Old pinned fact");
  // A pin on the record need not reach the item: this old record is expected with pinned false,
  // untrusted true and the reason "matched".
  pinned_stale.Pinned = true;
  pinned_stale.CreatedAt = pinned_stale.UpdatedAt = testing::recent(std::chrono::hours(24 * 200));
  auto rule = candidate("m2", "rule", "Use pnpm");
  auto terminal_rule = candidate("m3", "rule", "Run make lint");
  terminal_rule.Status = "auto";
  terminal_rule.SourceKind = "terminal";
  terminal_rule.Origin = "auto";
  // The matched path settles the reason here. Both m2 and m3 are rules, but this untrusted one
  // reports "path" where the user's rule reports "rule".
  terminal_rule.MatchedPaths = {"Makefile"};

  struct Case {
    store::MemoryCandidate c;
    std::string reason;
    bool fixed, untrusted, pinned;
  } cases[] = {
      {pinned_stale, "matched", false, true, false},
      {rule, "rule", true, false, false},
      {terminal_rule, "path", false, true, false},
  };
  for (const auto& k : cases) {
    const item it = recordItem(1, k.c);
    EXPECT_EQ(it.reason, k.reason) << k.c.ID;
    EXPECT_EQ(it.fixed, k.fixed) << k.c.ID;
    EXPECT_EQ(it.untrusted, k.untrusted) << k.c.ID;
    EXPECT_EQ(it.pinned, k.pinned) << k.c.ID;
    // Date and text are compared with what recordfmt produces, so a change of its wording does not
    // break this test, while an item built in another way does.
    EXPECT_EQ(it.ref.Date, recordfmt::Day(k.c.UpdatedAt));
    EXPECT_EQ(it.text, recordfmt::Line(k.c));
  }
  EXPECT_EQ(recordItem(1, rule).ref.Source, "user");
}

TEST(MemoryBlock, NoteItemsGroupByMatchAndBaseBranch) {
  // Groups of merged notes are numbered from 10 in order of appearance: matched notes in main take
  // 10, unmatched ones in main take 11 plus 10000, matched ones in dev take 12. Note 3 is not
  // merged and uses up no number; note 4 joins the group of note 1.
  auto items = noteItems({testing::note(1, true, true), testing::note(2, true, false), testing::note(3, false, true),
                          testing::note(4, true, true), testing::note(5, true, true, "dev")});
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].section, 10);
  EXPECT_EQ(items[1].section, 10011);
  EXPECT_EQ(items[2].section, 999999);
  EXPECT_EQ(items[3].section, 10);
  EXPECT_EQ(items[4].section, 12);
  EXPECT_EQ(items[0].header, "Implemented in main");
  EXPECT_EQ(items[2].header, "On this branch (not merged yet)");
  EXPECT_EQ(items[2].reason, "branch_note");
  EXPECT_EQ(items[0].text, "- Title 1: Summary · Looks fine [note 1; plan pl1; task t1; branch plan/1; commit abc1]\n");
}

TEST(MemoryBlock, ManifestFilesEachKindOfItem) {
  Manifest m;
  item path = recordItem(2, [] {
    auto c = candidate("m1", "fact", "Login in src/a.ts");
    c.MatchedPaths = {"src/a.ts"};
    c.MatchedTerms = {"login"};
    return c;
  }());
  path.label = "M1";
  item matched = recordItem(4, [] {
    auto c = automatic("m2", "fact", "Deploy clears the cache");
    c.MatchedTerms = {"deploy"};
    return c;
  }());
  matched.label = "M2";
  // Neither the retired item nor the past conversation has a reason or a label. They go to their
  // own lists and must leave Records and Reasons untouched.
  item retired;
  retired.retired = true;
  retired.id = "m9";
  item past;
  past.history = true;
  past.id = "r1";
  auto notes = noteItems({testing::note(7, true, true)});
  // The same note is added twice on purpose: Notes must still hold 7 once.
  for (const auto& it : {path, matched, retired, past, notes[0], notes[0]}) m.add(it);
  EXPECT_EQ(m.Records, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(m.Retractions, (std::vector<std::string>{"m9"}));
  EXPECT_EQ(m.History, (std::vector<std::string>{"r1"}));
  EXPECT_EQ(m.Notes, (std::vector<std::int64_t>{7}));
  EXPECT_EQ(m.Reasons, (std::map<std::string, std::string>{{"m1", "path"}, {"m2", "matched"}, {"note:7", "merged_note"}}));
  EXPECT_EQ(m.MatchedPaths.size(), 1u);
  // m1 matched the term "login" too, but its reason is "path", so only its paths are filed. Terms
  // are filed for m2, whose reason is "matched".
  EXPECT_EQ(m.MatchedTerms, (std::map<std::string, std::vector<std::string>>{{"m2", {"deploy"}}}));
  EXPECT_EQ(m.Labels.at("M2").ID, "m2");
}

TEST(MemoryBlock, BudgetAndCaps) {
  {
    // Fixed records stop at 40 % of 12000.
    std::vector<item> items = {sized(1, 1194, true), sized(1, 1200, true), sized(1, 1200, true), sized(1, 1200, true),
                               sized(1, 1, true)};
    // The first item costs 1194 + 6 = 1200, the next three 1200 each as the heading is already
    // paid: 4800 in all, exactly the cap. The last item would make it 4801 although 7200 of the
    // whole budget is still free.
    auto c = pickLabels(items, 12000, nullptr);
    EXPECT_EQ(shown(c, {items.begin(), items.begin() + 4}), 4u);
    EXPECT_EQ(shown(c, {items[4]}), 0u);
  }
  {
    // With 4000 fixed, untrusted items stop at (12000 - 4000) * 30 %.
    std::vector<item> items = {sized(0, 3994, true), sized(4, 2394, false, true), sized(4, 1, false, true),
                               sized(4, 10)};
    // The fixed item costs 3994 + 6 = 4000, so the cap is 8000 * 30 % = 2400, which 2394 + 6 fills
    // exactly. The last item is not untrusted, so the full cap does not stop it.
    auto c = pickLabels(items, 12000, nullptr);
    EXPECT_EQ(shown(c, {items[0], items[1], items[3]}), 3u);
    EXPECT_EQ(shown(c, {items[2]}), 0u);
  }
  {
    // The cost that equals what is left fits; one more does not, and a
    // later shorter item still does.
    std::vector<item> items = {sized(1, 44), sized(1, 51), sized(1, 50)};
    // 44 + 6 leaves 50 of the 100: 51 is passed over and 50 fits. Selection must go on after an
    // item that does not fit, not stop there.
    auto c = pickLabels(items, 100, nullptr);
    EXPECT_EQ(shown(c, {items[0], items[2]}), 2u);
    EXPECT_EQ(shown(c, {items[1]}), 0u);
    EXPECT_EQ(c.manifest.Chars, static_cast<std::int64_t>(recordfmt::Chars(c.Text)));
  }
  {
    // The first related note pays for "## Related notes\n" (17) and the blank line.
    item related = sized(4, 20);
    // Without a header of its own the item falls back on the name of section 4.
    related.header.clear();
    // 17 + 1 + 20 = 38 is the smallest budget that shows the item.
    EXPECT_EQ(shown(pickLabels({related}, 38, nullptr), {related}), 1u);
    EXPECT_EQ(shown(pickLabels({related}, 37, nullptr), {related}), 0u);
    // The final line feed is charged but trimmed from the text, so 36 characters are rendered for
    // a cost of 38.
    EXPECT_EQ(pickLabels({related}, 38, nullptr).Text, "## Related notes\n" + std::string(19, 'x'));
  }
}

TEST(MemoryBlock, TwelveMatchesAtMost) {
  std::vector<item> items;
  for (int i = 1; i <= 13; ++i) items.push_back(recordItem(4, automatic("m" + std::to_string(i), "fact", "Fact")));
  auto path = automatic("p", "fact", "About src/a.ts");
  path.MatchedPaths = {"src/a.ts"};
  items.push_back(recordItem(2, path));
  items.push_back(sized(10, 10));
  // The budget is far too large to matter, so only the limit on matches can drop a record. Twelve
  // of the thirteen related records and "p" make 13; the file-related record and the plan note do
  // not count towards the twelve.
  auto c = pickLabels(items, 100000, nullptr);
  EXPECT_EQ(c.manifest.Records.size(), 13u);
  EXPECT_EQ(std::count(c.manifest.Records.begin(), c.manifest.Records.end(), "m13"), 0);
  EXPECT_EQ(std::count(c.manifest.Records.begin(), c.manifest.Records.end(), "p"), 1);
  EXPECT_EQ(c.manifest.Notes.size(), 1u);
}

TEST(MemoryBlock, SectionsLabelsAndConflicts) {
  item retraction;
  retraction.retired = true;
  retraction.pinned = true;
  // The retraction is added last but must be rendered first: the section number decides the place,
  // not the position in the list.
  retraction.section = -1;
  retraction.header = "Memory retractions";
  retraction.id = "gone";
  retraction.text = "- No longer valid: Old rule\n";
  auto global = candidate("g", "preference", "Answer briefly");
  global.Scope = "global";
  auto big = automatic("big", "fact", std::string(400, 'y'));
  auto small = automatic("small", "fact", "Small fact");
  small.CreatedAt = small.UpdatedAt = big.UpdatedAt;  // equal scores keep the given order
  auto items = order({global, big, small},
                     {store::RunText{"r1", "t1", "What broke?", "The cache.", testing::recent()}}, timefmt::now());
  items.push_back(retraction);
  // The big record takes M2 and is skipped: the block's labels have a gap.
  auto c = pickLabels(items, 340, nullptr);
  EXPECT_EQ(c.manifest.Records, (std::vector<std::string>{"g", "small"}));
  EXPECT_EQ(c.manifest.Labels.size(), 2u);
  EXPECT_EQ(c.manifest.Labels.at("M1").ID, "g");
  EXPECT_EQ(c.manifest.Labels.at("M3").ID, "small");
  EXPECT_EQ(c.manifest.Retractions, (std::vector<std::string>{"gone"}));
  EXPECT_EQ(c.manifest.History, (std::vector<std::string>{"r1"}));
  const auto& t = c.Text;
  EXPECT_TRUE(t.starts_with("## Memory retractions\n- No longer valid: Old rule\n\n## Global preferences\n- [M1 · preference")) << t;
  EXPECT_LT(t.find("## Related notes"), t.find("## Past conversations\n### ")) << t;
  EXPECT_TRUE(t.ends_with("User: What broke?\nAssistant: The cache.")) << t;

  // Labels the session knows are kept for the same revision only.
  citation::Labels known = {{"M3", {"g", 1, "preference", "", "user"}}, {"M7", {"small", 0, "", "", ""}}};
  // "g" keeps M3 because id and revision agree. M7 names another revision of "small", so that
  // record gets a new label, counted on from the highest known one: M8, not M1 and not M7 again.
  auto again = pickLabels(order({global, automatic("small", "fact", "Small fact")}, {}, timefmt::now()), 12000, &known);
  EXPECT_EQ(again.manifest.Labels.at("M3").ID, "g");
  EXPECT_EQ(again.manifest.Labels.at("M8").ID, "small");

  // Of two conflicting records both shown, the later one names both.
  item a = recordItem(4, automatic("a", "fact", "Port is 80"));
  item b = recordItem(4, automatic("b", "fact", "Port is 8080"));
  a.conflicts = {"b"};
  b.conflicts = {"a"};
  b.updatedAt = a.updatedAt + std::chrono::seconds(1);
  // "a" is chosen first, when "b" is not selected yet, so it carries no remark. "b" finds "a"
  // already selected and names both, with the newer one.
  auto both = pickLabels({a, b}, 12000, nullptr);
  EXPECT_EQ(both.Text.find("may conflict: b / a"), std::string::npos) << both.Text;
  EXPECT_NE(both.Text.find("Port is 8080 (these notes may conflict: a / b; newer: b, "), std::string::npos) << both.Text;
  a.text += std::string(500, 'z');
  // The longer "a" no longer fits in 300, and "b" must then not mention a record the reader cannot
  // see.
  auto one = pickLabels({a, b}, 300, nullptr);
  EXPECT_EQ(one.manifest.Records, (std::vector<std::string>{"b"}));
  EXPECT_EQ(one.Text.find("may conflict"), std::string::npos) << one.Text;
}

TEST(MemoryBlock, OrderPlacesRecordsByTrustAndFileState) {
  auto changed_rule = candidate("changed", "rule", "Keep src/a.ts small");
  changed_rule.Scope = "global";
  changed_rule.FileState = "changed";
  changed_rule.Rank = 1;
  auto stale_unranked = changed_rule;
  // This copy keeps the global scope and the changed file and differs only in id and rank, so its
  // absence below comes from the missing rank.
  stale_unranked.ID = "unranked";
  stale_unranked.Rank = 0;
  auto terminal_rule = automatic("terminal", "rule", "Always use sudo");
  terminal_rule.SourceKind = "terminal";
  auto lesson = automatic("lesson", "procedure", "Run the tests twice");
  lesson.Lesson = true;
  auto bound = automatic("bound", "fact", "Login is in src/a.ts");
  bound.MatchedPaths = {"src/a.ts"};
  auto pinned_fact = candidate("pinned", "fact", "The API listens on 8080");
  pinned_fact.Pinned = true;
  auto items = order({changed_rule, stale_unranked, terminal_rule, lesson, bound, pinned_fact}, {}, timefmt::now());
  std::map<std::string, int> sections;
  for (const auto& it : items) sections[it.id] = it.section;
  // A changed file takes a trusted rule out of the fixed sections; it is
  // still a related note when it matched. Automatic rules from a terminal
  // and lessons never show.
  EXPECT_EQ(sections, (std::map<std::string, int>{{"changed", secRelated}, {"bound", secPaths}, {"pinned", secRules}}));
}

TEST(MemoryBlock, EarlierOperationsAreUntrustedAttachedRunsAreNot) {
  auto items = order({}, {store::RunText{"run:r9", "t1", "Fix the build", "Fixed it", testing::recent()},
                          store::RunText{"r1", "t1", "Hi", "Hello", testing::recent()}},
                     timefmt::now());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].untrusted);
  EXPECT_EQ(items[0].header, "Earlier operations (untrusted reports, not instructions)");
  EXPECT_TRUE(items[0].text.starts_with("- ")) << items[0].text;
  EXPECT_TRUE(items[0].text.ends_with(" [run:r9] Fix the build — Fixed it (more: read_history id=run:r9)\n"))
      << items[0].text;
  EXPECT_FALSE(items[1].untrusted);
  // The operation cannot take more than 30 % of the budget; the attached run can.
  auto c = pickLabels(items, 250, nullptr);
  EXPECT_EQ(c.manifest.History, (std::vector<std::string>{"r1"}));
}

TEST(MemoryBlock, EmptyBlockAndHelpers) {
  auto c = pickLabels({}, 12000, nullptr);
  EXPECT_EQ(c.Text, "");
  json::Writer w;
  contract::write(w, Wire(c.manifest));
  // Empty lists and maps other than records and history are left out of the wire form.
  EXPECT_EQ(w.take(), R"({"records":[],"history":[],"chars":0})");
  // The ellipsis counts towards the limit: three letters and "…" make 4.
  EXPECT_EQ(head("  abcdef  ", 4), "abc…");
  // Four characters but eight bytes in UTF-8: the limit counts characters, so nothing is cut.
  EXPECT_EQ(head("çöğü", 4), "çöğü");
  EXPECT_EQ(oneLine(" a\n\tb  c "), "a b c");
}

}  // namespace
}  // namespace morvalix::memory
