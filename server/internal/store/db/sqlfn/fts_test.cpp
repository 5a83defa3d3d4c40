/*
 * Checks the search-term functions with tables of input and expected output, from folding and
 * splitting through stemming to the finished MATCH expressions. One test instead compares the two
 * code paths of FTSTokens with each other on random text. The expected strings fix what search
 * columns hold and what queries look for, so a changed expectation here means that indexed text
 * and new queries may stop matching.
 */
#include "server/internal/store/db/sqlfn/fts.h"

#include <random>

#include <gtest/gtest.h>

namespace morvalix::store::db::sqlfn {
namespace {

using V = std::vector<std::string>;

TEST(FtsTest, FoldBodyAndTokens) {
  struct Case {
    std::string in, fold, body, tokens;
  };
  // é is lower-cased but keeps its accent, as it is not among the folded letters. The superscript
  // ² and the Roman numeral Ⅻ are Unicode numbers and therefore count as words, while text of
  // punctuation alone gives an empty body.
  const Case cases[] = {
      {"İSTANBUL ŞIĞ", "istanbul sig", "istanbul sig", "istanbul sig"},
      {"Çağ özü ÂLÎ Ûmit", "cag ozu ali umit", "cag ozu ali umit", "ali cag ozu umit"},
      {"éÑ", "éñ", "éñ", "éñ"},
      {"foo-bar_baz (x)", "foo-bar_baz (x)", "foo bar baz x", "bar baz foo x"},
      {"b a b A", "b a b a", "b a b a", "a b"},
      {"", "", "", ""},
      {"--- !!! ...", "--- !!! ...", "", ""},
      {"v2 ² Ⅻ", "v2 ² ⅻ", "v2 ² ⅻ", "v2 ² ⅻ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fold(c.in), c.fold) << c.in;
    EXPECT_EQ(FTSBody(c.in), c.body) << c.in;
    EXPECT_EQ(FTSTokens(c.in), c.tokens) << c.in;
  }
}

// ASCII text takes a path of its own; a non-word character outside ASCII
// (an em dash) adds no word and sends the same text down the general path,
// so both must give the same tokens.
TEST(FtsTest, AsciiTokensMatchTheGeneralPath) {
  // The fixed seed repeats the same 2000 texts on every run, so a failure can be reproduced. Bytes
  // run from 0 to 127 and sizes from 0 to 40, which includes control characters and empty text.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 127), size(0, 40);
  for (int n = 0; n < 2000; ++n) {
    std::string in;
    for (int i = size(rng); i > 0; --i) in.push_back(static_cast<char>(byte(rng)));
    ASSERT_EQ(FTSTokens(in), FTSTokens(in + "\u2014")) << ::testing::PrintToString(in);
  }
  // The comparison above would still hold if both paths were wrong in the same way, so one result
  // is also checked literally.
  EXPECT_EQ(FTSTokens("Zeta  alpha\tALPHA_beta 42x 42X"), "42x alpha beta zeta");
}

TEST(FtsTest, WordsSplitCamelCase) {
  struct Case {
    std::string in;
    V want;
  };
  // IOError and ABc have fewer than three capitals before the last one and stay whole. In
  // utf8Decoder the D follows a digit, which opens no new word.
  const Case cases[] = {
      {"parseXMLRequest", {"parse", "xml", "request"}},
      {"XMLServer", {"xml", "server"}},
      {"JSONValue", {"json", "value"}},
      {"IOError", {"ioerror"}},
      {"ABc", {"abc"}},
      {"HTTPServer", {"http", "server"}},
      {"snake_case", {"snake", "case"}},
      {"utf8Decoder", {"utf8decoder"}},
      {"fooBar baz", {"foo", "bar", "baz"}},
      {"Çağ ŞİMDİ", {"çağ", "şimdi"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Words(c.in), c.want) << c.in;
}

TEST(FtsTest, SofteningRepair) {
  struct Case {
    std::string stem, want;
  };
  // yolu ends in a suffix, but l is no softened consonant; adı would leave a root of only two
  // letters.
  const Case cases[] = {
      {"kitabı", "kitap"}, {"ağacı", "ağaç"}, {"rengi", "renk"}, {"çocuğu", "çocuk"},
      {"kitabın", "kitap"}, {"yolu", "yolu"}, {"adı", "adı"},  {"dergi", "dergi"},  // g not after n
      {"masa", "masa"},
  };
  for (const auto& c : cases) EXPECT_EQ(soften(c.stem), c.want) << c.stem;
}

TEST(FtsTest, Forms) {
  using F = std::array<std::string, 3>;
  struct Case {
    std::string word;
    F want;
  };
  const Case cases[] = {
      {"go", {"go", "go", "go"}},
      {"çağ", {"cag", "cag", "cag"}},
      {"tests", {"tests", "tests", "test"}},
      {"running", {"running", "running", "run"}},
      {"kitabı", {"kitabi", "kitap", "kitabi"}},
      {"kitapları", {"kitaplari", "kitap", "kitaplari"}},
      // -lama/-leme come off before stemming only in words longer than six.
      {"okutlama", {"okutlama", "okut", "okutlama"}},
  };
  for (const auto& c : cases) EXPECT_EQ(forms(c.word), c.want) << c.word;
  // A six-character word ending in -lama is stemmed whole.
  auto six = forms("aklama");
  // Cutting -lama off would leave exactly "ak", so this rules out the cut without fixing what the
  // stemmer makes of the whole word.
  EXPECT_NE(six[1], "ak");
}

TEST(FtsTest, StemsAndTechnical) {
  EXPECT_EQ(FTSStems("go tests"), "go go go tests tests test");
  EXPECT_EQ(FTSStems("a a"), "a a a a a a");
  EXPECT_EQ(FTSStems(""), "");

  struct Case {
    std::string in, want;
  };
  // A mark inside or around a token makes it technical, a full stop at its end does not. "Çağ"
  // differs from its body by folding alone, so it is left out.
  const Case cases[] = {
      {"See parseXMLRequest in pkg/json_util.go, please.", "parse xml request pkg json util go"},
      {"Hello world.", ""},
      {"Çağ", ""},
      {"e.g. this", "e g"},
      {"call (run) #12 now", "run 12"},
      {"C:\\Users\\x", "c users x"},
  };
  for (const auto& c : cases) EXPECT_EQ(FTSTechnical(c.in), c.want) << c.in;
}

TEST(FtsTest, QueryWordsAndMatchExpressions) {
  struct Case {
    std::string query, words, any;
  };
  // The word list keeps XMLServer as typed, while the expression asks for both of its parts. "go"
  // gets no star because it has only two characters.
  const Case cases[] = {
      {"Hello hello XMLServer", R"(["XMLServer","hello"])", R"("hello"* OR "xml"* AND "server"*)"},
      {"", "[]", R"("")"},
      {"?! ...", "[]", R"("")"},
      {"go api", R"(["api","go"])", R"("api"* OR "go")"},
      {"tests", R"(["tests"])", R"(("test"* OR "tests"*))"},
      {"snake_case", R"(["snake_case"])", R"("snake"* AND "case"*)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FTSWords(c.query), c.words) << c.query;
    EXPECT_EQ(FTSAny(c.query), c.any) << c.query;
  }
  EXPECT_EQ(prefixForms("api"), R"("api"*)");
  EXPECT_EQ(prefixForms("go"), R"("go")");
}

}  // namespace
}  // namespace morvalix::store::db::sqlfn
