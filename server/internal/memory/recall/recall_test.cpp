#include "server/internal/memory/recall/recall.h"

#include <gtest/gtest.h>

#include "server/internal/memory/fake_store_test.h"
#include "server/internal/memory/recordfmt/recordfmt.h"
#include "server/internal/memory/testing_test.h"

namespace morvalix::memory::recall {
namespace {

using memory::testing::automatic;
using memory::testing::bg_context;
using memory::testing::candidate;

// The fake builder store plus terminal bookkeeping like the real one: a
// logged record counts as shown while its revision stays and no reset came.
class FakeRecallStore final : public RecallStore {
 public:
  memory::testing::FakeStore base;
  std::map<std::string, std::int64_t> logged;  // id to the revision shown
  int resets = 0;

  Result<std::map<std::string, timefmt::Time>> TerminalShown(const morvalix::Context&, const std::string&) override {
    std::map<std::string, timefmt::Time> out;
    for (const auto& c : base.candidates) {
      if (auto l = logged.find(c.ID); l != logged.end() && l->second == c.Revision) out[c.ID] = c.UpdatedAt;
    }
    return out;
  }
  Result<void> LogTerminalContext(const morvalix::Context&, const std::string&,
                                  const std::vector<std::string>& ids) override {
    for (const auto& id : ids) {
      for (const auto& c : base.candidates) {
        if (c.ID == id) logged[id] = c.Revision;
      }
    }
    return {};
  }
  Result<void> ResetTerminalContext(const morvalix::Context&, const std::string&) override {
    ++resets;
    logged.clear();
    return {};
  }

  Result<std::pair<std::vector<store::MemoryCandidate>, std::vector<store::PlanNote>>> MemoryKnowledge(
      const morvalix::Context& c, const std::string& p, const std::string& plan, const std::string& t) override {
    return base.MemoryKnowledge(c, p, plan, t);
  }
  Result<std::pair<std::string, std::string>> MemoryQueryContext(const morvalix::Context& c, const std::string& t,
                                                                 const std::string& p) override {
    return base.MemoryQueryContext(c, t, p);
  }
  Result<store::memorystore::MemorySession> MemorySession(const morvalix::Context& c,
                                                          const MemorySessionKey& k) override {
    return base.MemorySession(c, k);
  }
  Result<store::MemorySettings> MemorySettings(const morvalix::Context& c) override { return base.MemorySettings(c); }
  Result<void> RecordMemorySent(const morvalix::Context& c, const MemorySessionKey& k, const MemorySent& s) override {
    return base.RecordMemorySent(c, k, s);
  }
  Result<std::vector<store::RunText>> RunTexts(const morvalix::Context& c, const std::string& p,
                                               const std::vector<std::string>& ids) override {
    return base.RunTexts(c, p, ids);
  }
  Result<std::vector<store::OperationHistory>> SearchOperationHistory(const morvalix::Context& c,
                                                                      const store::MemorySearchScope& s,
                                                                      const std::string& t, std::int64_t l) override {
    return base.SearchOperationHistory(c, s, t, l);
  }
};

const std::string kPhrase = std::string(kOutputPhrase) + "\n\n";

TEST(TerminalRecall, ShownOnceUntilCompactedOrEdited) {
  FakeRecallStore s;
  auto rule = candidate("R", "rule", "Use pnpm");
  std::string long_text(700, 'w');
  auto fact = automatic("L", "fact", long_text);
  s.base.candidates = {rule, fact};
  Recall r = New(s);
  const std::string day = recordfmt::Day(rule.UpdatedAt);

  auto first = r.Prompt(bg_context(), "p1", "term-1", "how do we install");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->starts_with(kPhrase + "## Project rules\n- [rule · " + day + " · user] Use pnpm\n")) << *first;
  EXPECT_NE(first->find("- [fact · " + day + " · auto] www"), std::string::npos) << *first;
  EXPECT_NE(first->find("(more: search_memory id=L)"), std::string::npos);
  EXPECT_EQ(first->find("[M"), std::string::npos) << "no labels in terminal text";
  EXPECT_EQ(s.logged.size(), 2u);
  EXPECT_TRUE(s.base.sent.empty()) << "terminal sessions record nothing as provider sessions";

  // The same prompt again: the rule is not repeated; the shortened record
  // may show another excerpt, so only it comes back, as an update.
  auto again = r.Prompt(bg_context(), "p1", "term-1", "how do we install");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->starts_with(kPhrase + std::string(kDeltaHeading))) << *again;
  EXPECT_EQ(again->find("Use pnpm"), std::string::npos) << *again;

  s.base.candidates = {rule};
  auto nothing = r.Prompt(bg_context(), "p1", "term-1", "how do we install");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, "");

  // An edited record counts as unshown.
  s.base.candidates[0].Revision = 2;
  s.base.candidates[0].Text = "Use pnpm 9";
  auto edited = r.Prompt(bg_context(), "p1", "term-1", "how do we install");
  ASSERT_TRUE(edited);
  EXPECT_NE(edited->find("Use pnpm 9"), std::string::npos) << *edited;

  ASSERT_TRUE(r.Compacted(bg_context(), "term-1"));
  EXPECT_EQ(s.resets, 1);
  auto after = r.Prompt(bg_context(), "p1", "term-1", "how do we install");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->starts_with(kPhrase + "## Project rules\n")) << *after;
}

TEST(TerminalRecall, BudgetIsAtMostFourThousand) {
  struct Case {
    std::int64_t settings, want;
  } cases[] = {{12000, 4000}, {3000, 3000}};
  for (const auto& k : cases) {
    FakeRecallStore s;
    s.base.settings.budget_chars = k.settings;
    for (int i = 0; i < 40; ++i) {
      auto c = candidate("f" + std::to_string(i), "fact", std::string(280, 'a' + i % 26));
      c.MatchedPaths = {"src/a.ts"};
      s.base.candidates.push_back(c);
    }
    Recall r(s);
    auto text = r.Prompt(bg_context(), "p1", "term-1", "anything");
    ASSERT_TRUE(text);
    const auto block = recordfmt::Chars(*text) - recordfmt::Chars(kPhrase);
    EXPECT_LE(block, static_cast<std::size_t>(k.want)) << k.settings;
    EXPECT_GT(block, static_cast<std::size_t>(k.want - 400)) << k.settings;
  }
}

TEST(TerminalRecall, LabelsComeOffEveryItemLine) {
  EXPECT_EQ(withoutLabels("## Rules\n- [M1 · rule · d · user] A\n- [M12 · fact · d · auto] B\n- [Mx · keep] C\n- [M3]"),
            "## Rules\n- [rule · d · user] A\n- [fact · d · auto] B\n- [Mx · keep] C\n- [M3]");
}

}  // namespace
}  // namespace morvalix::memory::recall
