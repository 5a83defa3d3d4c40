/*
 * Checks clipping, grouping, shortening and packing against worked sizes. The user and agent
 * helpers build messages from a text and two log positions, with a zero time unless one is given.
 * The first cases call clip and turns directly, and the later ones run Windows as a whole. Their
 * expected counts follow from the constants in the header, so changing those constants changes the
 * numbers here.
 */
#include "server/internal/terminalmemory/windows.h"

#include <gtest/gtest.h>

#include "common/text/text.h"

namespace morvalix::terminalmemory {
namespace {

Message user(std::string text, std::int64_t start, std::int64_t end, timefmt::Time at = {}) {
  return Message{true, std::move(text), start, end, at};
}
Message agent(std::string text, std::int64_t start, std::int64_t end, timefmt::Time at = {}) {
  return Message{false, std::move(text), start, end, at};
}

TEST(Windows, ClipCutsAtCharactersAndRedacts) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {std::string(4000, 'a'), 4000, std::string(4000, 'a')},
      {std::string(4001, 'a'), 4000, std::string(3999, 'a') + "\u2026"},
      // Characters, not bytes: a cut never splits one.
      {"\u00e9\u00e9\u00e9", 2, "\u00e9\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.in, c.limit), c.want) << c.in.size();
  // Only the absence of the key is checked, not the text that replaces it.
  const std::string key = std::string("sk-") + "proj" + "AbCdEf123456";
  EXPECT_EQ(clip("token " + key, 100).find(key), std::string::npos);
}

TEST(Windows, TurnsGroupFromEachPrompt) {
  const timefmt::Time t1(std::chrono::seconds(100)), t2(std::chrono::seconds(200));
  // The leading agent message has no prompt before it, so it gets a turn with empty user text.
  auto ts = turns({agent("left over", 0, 10, t1), user("one", 10, 20), agent("a", 20, 30, t2), agent("b", 30, 40),
                   user("two", 40, 50), user("three", 50, 60)});
  ASSERT_EQ(ts.size(), 4u);
  EXPECT_EQ(ts[0].user, "");
  EXPECT_EQ(ts[0].start, 0);
  EXPECT_EQ(ts[0].at, t1);
  EXPECT_EQ(ts[1].assistant, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ts[1].end, 40);
  // The last message has no time: the turn keeps the one before.
  EXPECT_EQ(ts[1].at, t2);
  EXPECT_EQ(ts[2].at, timefmt::Time{});
  EXPECT_TRUE(ts[2].assistant.empty());
  EXPECT_EQ(historyOf(ts[1]).assistant, "a\n\nb");
  EXPECT_FALSE(historyOf(ts[2]).at.has_value());
}

TEST(Windows, LongTurnsLoseTheirOldestPartsButHistoryKeepsThem) {
  std::vector<Message> ms = {user(std::string(4001, 'u'), 0, 1)};
  // Twenty parts, one letter each from 'a' to 't', so the first letter left shows which parts were
  // dropped.
  for (int i = 0; i < 20; ++i) ms.push_back(agent(std::string(2000, static_cast<char>('a' + i)), i + 1, i + 2));
  auto ws = Windows(ms, 99, kWindowLimit);
  ASSERT_EQ(ws.size(), 1u);
  const auto& turn = ws[0].turns.at(0);
  EXPECT_EQ(text::rune_count(turn.user), 4000u);
  // 4000 + 8 + 11 leaves room for 3 parts of 1500 + 2.
  EXPECT_EQ(turn.assistant.substr(0, 1), "r");
  // The parts kept are r, s and t; a fourth would make 4019 + 4 * 1502 = 10027, over 10000.
  EXPECT_EQ(text::rune_count(turn.assistant), 3 * 1500u + 2 * 2u);
  EXPECT_TRUE(turn.assistant.ends_with(std::string(1499, 't') + "\u2026"));
  const auto& full = ws[0].history.at(0);
  EXPECT_EQ(full.user.size(), 4001u);
  EXPECT_EQ(full.assistant.size(), 20 * 2000u + 19 * 2u);
  EXPECT_EQ(ws[0].start, 0);
  EXPECT_EQ(ws[0].end, 99);
}

TEST(Windows, ConsecutiveWindowsShareTheirBounds) {
  EXPECT_TRUE(Windows({}, 5, kWindowLimit).empty());
  // Each turn: 977 + 8 + 2 * (1500 + 2) = 3989 characters, 4000 with its overhead.
  std::vector<Message> ms;
  for (int i = 0; i < 3; ++i) {
    ms.push_back(user(std::string(977, 'u'), i * 100, i * 100 + 10));
    for (int k = 0; k < 2; ++k) ms.push_back(agent(std::string(1500, 'x'), i * 100 + 10 + k, i * 100 + 11 + k));
  }
  // Two turns total 8000 and a third would make 12000, so the first window closes at the third
  // turn's start, 200.
  auto ws = Windows(ms, 777, kWindowLimit);
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].turns.size(), 2u);
  EXPECT_EQ(ws[1].turns.size(), 1u);
  EXPECT_EQ(ws[0].start, 0);
  EXPECT_EQ(ws[0].end, 200);
  EXPECT_EQ(ws[1].start, ws[0].end);
  EXPECT_EQ(ws[1].end, 777);
}

TEST(Windows, ATurnLargerThanASmallLimitGetsAWindowOfItsOwn) {
  // The first turn costs 10 + 8 + 10 + 2 + 11 = 41 against a limit of 20, yet its only part is
  // kept.
  auto ws = Windows({user("aaaaaaaaaa", 0, 1), agent("bbbbbbbbbb", 1, 2), user("cc", 2, 3)}, 3, 20);
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0].turns[0].assistant, "bbbbbbbbbb");
  EXPECT_EQ(ws[0].end, 2);
}

}  // namespace
}  // namespace morvalix::terminalmemory
