/*
 * Checks the stop list, the term selection and the grounding rule through the public functions,
 * with tables of named cases. The expected terms are the stems that the real folding and stemming
 * produce, so a change there can fail these tests too.
 */
#include "server/internal/store/memorystore/searchterms/searchterms.h"

#include <gtest/gtest.h>

#include <sstream>

namespace morvalix::store::memorystore::searchterms {
namespace {

// Splits on whitespace, so two entries fused by a lost blank lower the count to 340. Adding or
// removing a word means updating the number.
TEST(SearchTermsTest, StopListHasEveryEntry) {
  std::istringstream in{std::string(kStopWords)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  EXPECT_EQ(words.size(), 341u);
  EXPECT_EQ(words.front(), "acaba");
  EXPECT_EQ(words.back(), "hafızaya");
}

// In the digits case "v2" is lost to the length limit, not to the digit rule: it has two
// characters and is not among the technical words.
TEST(SearchTermsTest, ContentTerms) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // "uses" stems to the stop word "use" and still counts: stop words are
      // compared before stemming.
      {"stop words, numbers and short words", "The UI uses 42 DB tables", {"db", "tabl", "ui", "use"}},
      {"empty text", "", {}},
      {"only stop words", "and the with", {}},
      {"stop words of the save request", "please remember and save", {}},
      {"Turkish stop words compare folded", "Lütfen HAFIZAYA kaydet", {}},
      {"short words dropped unless technical", "an ox in k8s go ts", {"go", "k8s", "ts"}},
      {"digits only dropped, mixed kept", "2024 v2 http2", {"http2"}},
      {"camel case splits", "parseConfigFile", {"config", "fil", "par"}},
      {"sorted without repeats", "tables table Tables", {"tabl"}},
      // Stemming reads the folded word.
      {"Turkish letters fold", "Çalışma dosyası", {"calisma", "dosyasi"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ContentTerms(tc.text), tc.want);
  }
}

// Four of five is the exact limit, and three of five the nearest miss. In the one-term case the
// quote covers the whole text and still fails, because two quote terms are required.
TEST(SearchTermsTest, Grounded) {
  struct Case {
    const char* name;
    std::string text;
    std::string quote;
    bool want;
  };
  const Case cases[] = {
      {"a one-term quote grounds nothing", "database", "database", false},
      {"a text without terms is not grounded", "the and", "database migrations", false},
      {"every term in the quote", "Database migrations run nightly",
       "we run the database migrations nightly", true},
      {"four of five terms", "alpha bravo charlie delta echo", "alpha bravo charlie delta zulu", true},
      {"three of five terms", "alpha bravo charlie delta echo", "alpha bravo charlie yankee zulu", false},
      {"stems match", "migrating tables", "the table migration", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Grounded(tc.text, tc.quote), tc.want);
  }
}

}  // namespace
}  // namespace morvalix::store::memorystore::searchterms
