#include "server/internal/memory/ranking/ranking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace morvalix::memory::ranking {
namespace {

using namespace std::chrono_literals;
using store::MemoryCandidate;

const timefmt::Time kNow = timefmt::Time{} + std::chrono::hours(24 * 365 * 50);

// An automatic record changed just now that the search ranked first.
MemoryCandidate base() {
  MemoryCandidate c;
  c.ID = "m";
  c.Status = "auto";
  c.Origin = "auto";
  c.Rank = 1;
  c.CreatedAt = kNow;
  c.UpdatedAt = kNow;
  return c;
}

TEST(RankingTest, Score) {
  const double trusted_boost = 1 + std::log(2.0) / 3;
  struct Case {
    const char* name;
    std::function<void(MemoryCandidate&)> edit;
    double want;
  };
  const Case cases[] = {
      {"untrusted fresh record scores its rank", [](MemoryCandidate&) {}, 1.0},
      {"rank scales the score", [](MemoryCandidate& c) { c.Rank = 0.5f; }, 0.5},
      {"verified record gets one piece of evidence", [](MemoryCandidate& c) { c.Status = "verified"; },
       trusted_boost},
      {"user origin is trusted", [](MemoryCandidate& c) { c.Origin = "user"; }, trusted_boost},
      {"stated by the user is trusted", [](MemoryCandidate& c) { c.StatedBy = "user"; }, trusted_boost},
      {"stated by the assistant is not trusted", [](MemoryCandidate& c) { c.StatedBy = "assistant"; }, 1.0},
      {"verified record untouched for 720 hours scores half",
       [](MemoryCandidate& c) {
         c.Status = "verified";
         c.CreatedAt = c.UpdatedAt = kNow - 720h;
       },
       trusted_boost / 2},
      {"freshness stops at its floor",
       [](MemoryCandidate& c) {
         c.Status = "verified";
         c.CreatedAt = c.UpdatedAt = kNow - 1300h;
       },
       trusted_boost * 0.3},
      {"freshness just above the floor",
       [](MemoryCandidate& c) { c.UpdatedAt = kNow - 1200h; },
       std::exp(-1200 * std::log(2.0) / 720)},
      {"a fraction of an hour counts",
       [](MemoryCandidate& c) { c.UpdatedAt = kNow - 90min; },
       std::exp(-1.5 * std::log(2.0) / 720)},
      {"a reference in the future counts as now", [](MemoryCandidate& c) { c.UpdatedAt = kNow + 48h; }, 1.0},
      {"a later reinforcement refreshes",
       [](MemoryCandidate& c) {
         c.UpdatedAt = kNow - 2000h;
         c.LastSeenAt = kNow - 720h;
       },
       0.5},
      {"a later use refreshes",
       [](MemoryCandidate& c) {
         c.UpdatedAt = kNow - 2000h;
         c.LastSeenAt = kNow - 1500h;
         c.LastUsedAt = kNow - 720h;
       },
       0.5},
      {"a later review refreshes",
       [](MemoryCandidate& c) {
         c.UpdatedAt = kNow - 2000h;
         c.ReviewedAt = kNow - 720h;
       },
       0.5},
      {"an older use does not age the record",
       [](MemoryCandidate& c) {
         c.UpdatedAt = kNow - 720h;
         c.LastUsedAt = kNow - 1000h;
       },
       0.5},
      {"25 reinforcements reach the boost cap", [](MemoryCandidate& c) { c.ReinforcedCount = 25; }, 2.0},
      {"reinforcements and uses add up",
       [](MemoryCandidate& c) {
         c.ReinforcedCount = 2;
         c.RealUses30d = 1;
       },
       1 + std::log(4.0) / 3},
      {"ten real uses count as three", [](MemoryCandidate& c) { c.RealUses30d = 10; }, 1 + std::log(4.0) / 3},
      {"negative counts count as none",
       [](MemoryCandidate& c) {
         c.ReinforcedCount = -5;
         c.RealUses30d = -2;
       },
       1.0},
      {"changed file", [](MemoryCandidate& c) { c.FileState = "changed"; }, 0.3},
      {"missing file", [](MemoryCandidate& c) { c.FileState = "missing"; }, 0.3},
      {"lesson with more harm than help",
       [](MemoryCandidate& c) {
         c.Lesson = true;
         c.Harmful = 3;
         c.Helpful = 1;
       },
       1.0 / 3},
      {"lesson with more help than harm keeps its score",
       [](MemoryCandidate& c) {
         c.Lesson = true;
         c.Harmful = 1;
         c.Helpful = 4;
       },
       1.0},
      {"harm counts only for lessons", [](MemoryCandidate& c) { c.Harmful = 3; }, 1.0},
      {"lesson with a changed file takes both penalties",
       [](MemoryCandidate& c) {
         c.Lesson = true;
         c.Harmful = 2;
         c.FileState = "unverified";
       },
       0.1},
      // The review rule ignores reinforcement, so a record repeated today can
      // still be due for review.
      {"trusted record due for review",
       [](MemoryCandidate& c) {
         c.Status = "verified";
         c.CreatedAt = c.UpdatedAt = kNow - 181 * 24h;
         c.LastSeenAt = kNow;
       },
       trusted_boost * 0.3},
      {"untrusted old record is never due for review",
       [](MemoryCandidate& c) {
         c.CreatedAt = c.UpdatedAt = kNow - 181 * 24h;
         c.LastSeenAt = kNow;
       },
       1.0},
      {"a recent review clears the review penalty",
       [](MemoryCandidate& c) {
         c.Status = "verified";
         c.CreatedAt = c.UpdatedAt = kNow - 181 * 24h;
         c.ReviewedAt = kNow;
       },
       trusted_boost},
      {"zero rank scores zero", [](MemoryCandidate& c) { c.Rank = 0; }, 0.0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MemoryCandidate c = base();
    tc.edit(c);
    EXPECT_NEAR(Score(kNow, c), tc.want, 1e-9);
  }
}

TEST(RankingTest, VerifiedFreshRecordMatchesTheDocumentedValue) {
  MemoryCandidate c = base();
  c.Status = "verified";
  EXPECT_NEAR(Score(kNow, c), 1.231, 0.0005);
}

TEST(RankingTest, OrdersByEvidence) {
  MemoryCandidate plain = base();
  MemoryCandidate used = base();
  used.RealUses30d = 2;
  MemoryCandidate stale = base();
  stale.FileState = "changed";
  EXPECT_GT(Score(kNow, used), Score(kNow, plain));
  EXPECT_GT(Score(kNow, plain), Score(kNow, stale));
}

}  // namespace
}  // namespace morvalix::memory::ranking
