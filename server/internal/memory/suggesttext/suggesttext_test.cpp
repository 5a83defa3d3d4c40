/*
 * Pins down the text helpers that turn chat turns into a size-limited transcript. Turns become
 * labelled messages, Earlier renders one already processed turn as context, Fit and Shorten bring
 * turns under a budget, and Tail and UserLines work on the finished transcript. Budgets are
 * counted in characters, not bytes, and the one-character ellipsis counts towards them.
 */
#include "server/internal/memory/suggesttext/suggesttext.h"

#include <gtest/gtest.h>

namespace morvalix::memory::suggesttext {
namespace {

Turn turn(std::string user, std::string assistant, std::string id = "r") {
  return Turn{std::move(id), "t", std::move(user), std::move(assistant), {}};
}

// Here n counts units, so repeat("ç", 1000) is 1000 characters but 2000 bytes in UTF-8.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

const std::string kDots(kEllipsis);

TEST(SuggestText, MessagesAndEarlierTurn) {
  struct Case {
    std::string name;
    std::vector<Turn> turns;
    std::vector<std::string> messages;
  } cases[] = {
      {"both texts", {turn("hi", "hello")}, {"User: hi", "Assistant: hello"}},
      {"blank user", {turn(" \n", "hello")}, {"Assistant: hello"}},
      {"both blank", {turn(" ", "\t")}, {}},
      {"untrimmed text kept", {turn(" a ", "")}, {"User:  a "}},
  };
  for (const auto& c : cases) EXPECT_EQ(Messages(c.turns), c.messages) << c.name;

  EXPECT_EQ(Earlier({}), "");
  // A turn with only blank text still gets both marker lines; only an empty list gives an empty
  // string.
  EXPECT_EQ(Earlier({turn(" ", "")}), "[Earlier turn: context only, already processed]\n[New turns]\n");
  EXPECT_EQ(Earlier({turn("q", "a"), turn("ignored", "")}),
            "[Earlier turn: context only, already processed]\nUser: q\n\nAssistant: a\n\n[New turns]\n");
  const std::string exact = repeat("ç", 1000);
  EXPECT_NE(Earlier({turn(exact, "")}).find("User: " + exact + "\n"), std::string::npos);
  // The user text is capped at 1000 characters: 1001 become 999 plus the ellipsis.
  const std::string over = repeat("u", 1001);
  EXPECT_NE(Earlier({turn(over, "")}).find("User: " + repeat("u", 999) + kDots + "\n"), std::string::npos);
  // An answer is capped at 2000 and keeps its end, so the leading "a" is what gets lost here.
  const std::string answer = "a" + repeat("b", 2000);
  EXPECT_NE(Earlier({turn("", answer)}).find("Assistant: " + kDots + repeat("b", 1999) + "\n"), std::string::npos);
  // 3081 is the sum of the parts: 48 for the first marker line, 6 + 1000 + 2 for the user, 11 +
  // 2000 + 2 for the answer and 12 for the last marker line.
  EXPECT_LE(chars(Earlier({turn(repeat("u", 5000), repeat("a", 5000))})), 3081u);
}

TEST(SuggestText, FitAndShorten) {
  const std::vector<Turn> turns = {turn("aaaa", "", "1"), turn("bbbb", "", "2"), turn("cccc", "", "3")};
  // Each turn is "User: xxxx" (10) plus the separator: 12.
  EXPECT_EQ(size(turns[0]), 12u);
  EXPECT_EQ(Fit(turns, 100).size(), 3u);
  EXPECT_EQ(Fit(turns, 24).size(), 2u);
  EXPECT_EQ(Fit(turns, 23).size(), 1u);
  // A first turn that is too big alone is shortened rather than dropped. Its user text gets half
  // the budget, 20 / 2 = 10, which is 9 characters and the ellipsis.
  auto alone = Fit({turn(repeat("u", 50), "", "big"), turns[1]}, 20);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].run_id, "big");
  EXPECT_EQ(alone[0].user, repeat("u", 9) + kDots);

  EXPECT_EQ(Shorten(1000, turn(repeat("u", 500), "")).user, repeat("u", 500));
  EXPECT_EQ(Shorten(1000, turn(repeat("u", 501), "")).user, repeat("u", 499) + kDots);
  // Fenced blocks go first; what is still too long keeps its head and tail.
  auto fenced = Shorten(200, turn("q", "see ```\n" + repeat("c", 300) + "\n``` and " + repeat("z", 10)));
  EXPECT_EQ(fenced.assistant, "see " + kDots + " and " + repeat("z", 10));
  auto cut = Shorten(200, turn("q", repeat("h", 300) + repeat("t", 300)));
  // The probe measures the labels and separators around a one-character answer, so the expected
  // budget follows size instead of a fixed number.
  Turn probe = turn("q", "x");
  const std::size_t budget = 200 - size(probe);
  EXPECT_EQ(chars(cut.assistant), budget);
  EXPECT_TRUE(cut.assistant.starts_with(repeat("h", budget * 3 / 5) + kDots));
  EXPECT_TRUE(cut.assistant.ends_with("t"));
  EXPECT_EQ(cut.run_id, "r");
}

TEST(SuggestText, TailAndUserLines) {
  const std::vector<std::string> messages = {"User: one", "Assistant: two", "User: three"};
  EXPECT_EQ(Tail(messages, 1000), "User: one\n\nAssistant: two\n\nUser: three");
  // 27 is exactly 14 + 2 + 11, the last two messages and their separator.
  EXPECT_EQ(Tail(messages, 27), "Assistant: two\n\nUser: three");
  EXPECT_EQ(Tail(messages, 5), kDots + "hree");
  EXPECT_EQ(chars(Tail(messages, 5)), 5u);

  const std::vector<Turn> turns = {turn("first line", "an answer"), turn(" ", "only answer"), turn("second", "")};
  const std::string full = "User: first line\n\nAssistant: an answer\n\nAssistant: only answer\n\nUser: second";
  // The second turn has a blank user text and adds no entry.
  EXPECT_EQ(UserLines(turns, full), (std::vector<std::string>{"first line", "second"}));
  // The transcript starts inside the first user message: its visible tail.
  EXPECT_EQ(UserLines(turns, kDots + full.substr(full.find("line"))), (std::vector<std::string>{"line", "second"}));
  // Turns that fall outside the transcript yield nothing.
  EXPECT_EQ(UserLines(turns, "User: second"), std::vector<std::string>{"second"});
}

}  // namespace
}  // namespace morvalix::memory::suggesttext
