/*
 * Pins the exact text and length of a memory record line. Each test builds a record or a raw text,
 * sends it through the formatter and compares the whole string, its ends or its character count.
 * The fixed prefix and the base record belong together: the kind, day and source set in one are
 * spelled out in the other. Lengths go through Chars because the separators and the ellipsis take
 * more than one byte, and a full line counts MaxChars + 1 because of its line feed.
 */
#include "server/internal/memory/recordfmt/recordfmt.h"

#include <gtest/gtest.h>

#include "common/text/text.h"

namespace morvalix::memory::recordfmt {
namespace {

// The parse result is dereferenced unchecked, so d must be a valid YYYY-MM-DD. Ten in the morning
// UTC keeps the printed day equal to d.
timefmt::Time day(std::string_view d) { return *timefmt::parse_rfc3339(std::string(d) + "T10:00:00Z"); }

// A change of kind, origin or day here must be matched in kPrefix, or nearly every expected line
// below stops matching.
store::MemoryCandidate fact(std::string text) {
  store::MemoryCandidate c;
  c.ID = "m1";
  c.Kind = "fact";
  c.Text = std::move(text);
  c.Status = "verified";
  c.Origin = "user";
  c.UpdatedAt = day("2024-05-17");
  return c;
}

// Ranges and boundaries are positions in characters, so the texts are decoded first. In "bkz
// örneğin. şu" a byte offset would lie beyond the character it is meant to name.
std::u32string u32(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto r = text::decode_rune(s, i);
    out.push_back(r.cp);
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

// Sentences of about 400 characters, the fifth naming the deploy script.
std::string long_fact(int matched) {
  // Each sentence ends up between 396 and 410 characters, so one fits into a line with its prefix
  // and pointer, while two do not. A value of matched outside 1 to 5 leaves all five without the
  // word "deploy".
  std::string out;
  for (int i = 1; i <= 5; ++i) {
    std::string s = "Sentence " + std::to_string(i) + " tells ";
    s += i == matched ? "how the deploy script works" : "something unrelated";
    while (s.size() < 395) s += " and more words";
    s += ".";
    if (!out.empty()) out += " ";
    out += s;
  }
  return out;
}

// This is 29 characters but 31 bytes, since each middle dot takes two bytes. Length sums must use
// Chars(kPrefix), not size().
const std::string kPrefix = "- [fact · 2024-05-17 · user] ";

TEST(RecordLine, ShortLinesOnlyLoseTheirExtraWhiteSpace) {
  auto c = fact("  Use   pnpm\n\tnot npm  ");
  EXPECT_EQ(Line(c), kPrefix + "Use pnpm not npm\n");
}

TEST(RecordLine, LongRecordsAreExcerptedOrCut) {
  const std::string pointer = "… (more: search_memory id=m1)";
  auto fifth = fact(long_fact(5));
  fifth.MatchedTerms = {"deploy"};
  const std::string text = long_fact(5);
  // Sentence 5 is the last one, so the rest of the text from its start is exactly the expected
  // excerpt.
  const std::string sentence = text.substr(text.find("Sentence 5"));
  EXPECT_EQ(Line(fifth), kPrefix + "… " + sentence + pointer + "\n");

  // Here the match lies in the opening sentence, so the line keeps the head of the text and fills
  // the limit instead of showing one sentence.
  auto first = fact(long_fact(1));
  first.MatchedTerms = {"deploy"};
  const std::string cut = Line(first);
  EXPECT_EQ(Chars(cut), MaxChars + 1);
  EXPECT_TRUE(cut.starts_with(kPrefix + "Sentence 1 tells how")) << cut;
  EXPECT_TRUE(cut.ends_with(pointer + "\n")) << cut;

  // Pinned records, rules, preferences and records with conflicts are cut,
  // never excerpted.
  std::vector<store::MemoryCandidate> cut_only(4, fifth);
  // Each copy differs from the excerpted record in one property and keeps its matched term, so
  // that property alone must switch the excerpt off. The check looks for "] … " because the
  // changed kinds also change the prefix.
  cut_only[0].Pinned = true;
  cut_only[1].Kind = "rule";
  cut_only[2].Kind = "preference";
  cut_only[3].Conflicts = {"m9"};
  for (const auto& c : cut_only) {
    const std::string line = Line(c);
    EXPECT_EQ(line.find("] … "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(pointer + "\n")) << line;
    EXPECT_EQ(Chars(line), MaxChars + 1);
  }

  // A matched sentence longer than the room keeps the line's head.
  std::string huge = "Intro sentence here. The deploy step";
  while (huge.size() < 900) huge += " goes on";
  huge += ".";
  auto big = fact(huge);
  big.MatchedTerms = {"deploy"};
  EXPECT_TRUE(Line(big).starts_with(kPrefix + "Intro sentence here.")) << Line(big);
}

TEST(RecordLine, RemarksFollowTheFileState) {
  auto changed = fact("Login lives in src/auth/login.ts");
  changed.FileState = "changed";
  EXPECT_EQ(Line(changed), kPrefix + "Login lives in src/auth/login.ts (file changed since 2024-05-17; verify)\n");
  changed.FileState = "unverified";
  EXPECT_EQ(Line(changed), kPrefix + "Login lives in src/auth/login.ts (file content unverified)\n");
  changed.FileState = "missing";
  // A missing file adds no remark, unlike the two states before it.
  EXPECT_EQ(Line(changed), kPrefix + "Login lives in src/auth/login.ts\n");
}

// The rows fix the precedence: external beats all else, then the user as origin or as stated-by,
// then terminal, then an auto status, then the stated-by value. Row three is terminal yet gives
// "user", and row five gives "auto" although an assistant stated it.
TEST(RecordLine, SourceWords) {
  struct Case {
    std::string source_kind, origin, stated_by, status, want;
  } cases[] = {
      {"external", "user", "user", "verified", "external"},
      {"", "user", "", "auto", "user"},
      {"terminal", "auto", "user", "auto", "user"},
      {"terminal", "auto", "", "auto", "terminal"},
      {"", "auto", "assistant", "auto", "auto"},
      {"", "suggest", "assistant", "proposed", "assistant"},
      {"", "suggest", "", "proposed", "unknown"},
  };
  for (const auto& k : cases) {
    store::MemoryCandidate c;
    c.SourceKind = k.source_kind;
    c.Origin = k.origin;
    // An empty cell leaves StatedBy unset instead of storing an empty string.
    if (!k.stated_by.empty()) c.StatedBy = k.stated_by;
    c.Status = k.status;
    EXPECT_EQ(Source(c), k.want) << k.source_kind << "/" << k.origin << "/" << k.stated_by;
  }
}

TEST(RecordLine, SentenceBoundaries) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"Ask Dr. Who", false},      {"red vs. blue", false},   {"and so on etc. then", false},
      {"like e.g. this", false},   {"see Prof. Xavier", false}, {"is approx. ten", false},
      {"bkz örneğin. şu", false},  {"hello world. Next", true}, {"really! Next", true},
      {"why? Next", true},         {"the end.", false},        {"(Quoted). Next", true},
  };
  for (const auto& c : cases) {
    const auto chars = u32(c.text);
    bool any = false;
    // The loop includes the position after the last character, which shows that the full stop of
    // "the end." is no boundary, as no blank follows it.
    for (std::size_t i = 0; i <= chars.size(); ++i) any = any || sentenceBoundary(chars, i);
    EXPECT_EQ(any, c.want) << c.text;
  }
}

// A term must start a word: "test" skips "contest" and finds "Tests", giving 16 to 31. The first
// row expects 13 to 33, so "go" does not match "good", and the text from "Long" on counts as one
// sentence. With the terms "deploy" and "then", the earliest place in the text wins, not the first
// term in the list.
TEST(RecordLine, TermsMatchAtWordStarts) {
  struct Case {
    std::string text;
    std::vector<std::string> terms;
    Range want;
  } cases[] = {
      {"It was good. Long ago. We go now.", {"go"}, {13, 33}},
      {"A contest here. Tests pass now.", {"test"}, {16, 31}},
      {"A contest here. Nothing else.", {"test"}, {0, 0}},
      {"First part. Deploy ÇALIŞIR here. Last.", {"çalışır"}, {12, 32}},
      {"Say hello. Then more words. Then the deploy.", {"deploy", "then"}, {11, 27}},
      {"Only one sentence with deploy in it", {"deploy"}, {0, 35}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(excerptRange(u32(c.text), c.terms, 100), c.want) << c.text;
  }
  // The sentence with two characters to spare fits; one less does not.
  EXPECT_EQ(excerptRange(u32("Intro. Deploy now."), {"deploy"}, 13), (Range{7, 18}));
  EXPECT_EQ(excerptRange(u32("Intro. Deploy now."), {"deploy"}, 12), (Range{}));
}

TEST(RecordLine, LabelsAndNotesStayWithinTheLimit) {
  EXPECT_EQ(Label(kPrefix + "Use pnpm\n", "m1", "M3"), "- [M3 · fact · 2024-05-17 · user] Use pnpm\n");

  // A line of exactly 600 characters.
  const std::string full = kPrefix + std::string(MaxChars - Chars(kPrefix), 'x') + "\n";
  ASSERT_EQ(Chars(full), MaxChars + 1);
  // "M12 · " adds six characters, which would make 606, so the text has to give way to the label
  // and the pointer.
  const std::string labelled = Label(full, "m1", "M12");
  EXPECT_EQ(Chars(labelled), MaxChars + 1);
  EXPECT_TRUE(labelled.starts_with("- [M12 · fact")) << labelled;
  EXPECT_TRUE(labelled.ends_with("… (more: search_memory id=m1)\n")) << labelled;

  // A cut line keeps its tail whole under the label.
  auto cut_record = fact(long_fact(1));
  // No matched term is set, so this line is cut from its head and already ends with the pointer
  // that Label and Note must keep.
  const std::string cut = Line(cut_record);
  const std::string relabelled = Label(cut, "m1", "M7");
  EXPECT_EQ(Chars(relabelled), MaxChars + 1);
  EXPECT_TRUE(relabelled.ends_with("… (more: search_memory id=m1)\n"));

  EXPECT_EQ(Note(kPrefix + "Use pnpm\n", "m1", "(see m2)"), kPrefix + "Use pnpm (see m2)\n");
  const std::string noted = Note(cut, "m1", "(these notes may conflict)");
  EXPECT_EQ(Chars(noted), MaxChars + 1);
  // In a cut line the remark goes between the ellipsis and the pointer, not after the pointer.
  EXPECT_TRUE(noted.ends_with("… (these notes may conflict) (more: search_memory id=m1)\n")) << noted;
  // A full line with no room for the remark is cut the same way.
  const std::string full_noted = Note(full, "m1", "(r)");
  EXPECT_EQ(Chars(full_noted), MaxChars + 1);
  EXPECT_TRUE(full_noted.ends_with("… (r) (more: search_memory id=m1)\n"));
}

}  // namespace
}  // namespace morvalix::memory::recordfmt
