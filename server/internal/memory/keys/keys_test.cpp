/*
 * Checks the limits and the cleaning rules of Clean and Subject, mostly through tables of named
 * cases. An empty expected string means the input is refused. The key tables pass an empty subject
 * and look at Keys alone, and a separate test shows that refused keys do not take the subject with
 * them.
 */
#include "server/internal/memory/keys/keys.h"

#include <gtest/gtest.h>

namespace morvalix::memory::keys {
namespace {

std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("key " + std::to_string(i));
  return out;
}

TEST(KeysTest, Clean) {
  // Twenty characters on one line, well inside the length limit, so the secret scan is what has to
  // refuse it.
  const std::string secret = std::string("api_key") + "=" + "abcdef123456";
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    std::string want;
  };
  // The cases with one bad key put it after five good ones. Were the bad key merely dropped, five
  // keys would remain and be accepted, so an empty result proves that the whole set is refused.
  const Case cases[] = {
      {"four keys are too few", numbered(4), ""},
      {"thirteen keys are too many", numbered(13), ""},
      {"five keys", numbered(5), "key 1\nkey 2\nkey 3\nkey 4\nkey 5"},
      {"twelve keys", numbered(12),
       "key 1\nkey 2\nkey 3\nkey 4\nkey 5\nkey 6\nkey 7\nkey 8\nkey 9\nkey 10\nkey 11\nkey 12"},
      {"keys are trimmed", {"  alpha ", "\tbeta", "gamma\u00a0", "delta", "epsilon"},
       "alpha\nbeta\ngamma\ndelta\nepsilon"},
      {"a repeat after normalising is dropped, the first form stays",
       {"Build Cache", "deploy", "build   cache", "ci", "lint", "tests"}, "Build Cache\ndeploy\nci\nlint\ntests"},
      {"typographic quotes normalise like plain ones",
       {"don\u2019t retry", "don't retry", "a", "b", "c", "d"}, "don\u2019t retry\na\nb\nc\nd"},
      {"too few left after removing repeats", {"one", "ONE", "One", "two", "three", "four"}, ""},
      {"a key with a line feed refuses all", {"a", "b", "c", "d", "e", "f\ng"}, ""},
      {"a key with a carriage return refuses all", {"a", "b", "c", "d", "e", "f\rg"}, ""},
      {"a key with NUL refuses all", {"a", "b", "c", "d", "e", std::string("f\0g", 3)}, ""},
      {"a blank key refuses all", {"a", "b", "c", "d", "e", "   "}, ""},
      {"invalid UTF-8 refuses all", {"a", "b", "c", "d", "e", "\xff"}, ""},
      {"a key of 121 characters refuses all", {"a", "b", "c", "d", "e", std::string(121, 'x')}, ""},
      {"a secret refuses all", {"a", "b", "c", "d", "e", secret}, ""},
  };
  for (const auto& tc : cases) {
    // Names the failing case in the output, since the expectation line is shared by the whole
    // table.
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Clean(tc.keys, "").Keys, tc.want);
  }
}

TEST(KeysTest, CleanCountsCharactersNotBytes) {
  // The letter takes two bytes in UTF-8, so 120 of them make 240 bytes. A limit counted in bytes
  // would refuse the first set; one more letter makes 121 characters and must be refused. Four
  // short keys bring the set to the minimum of five.
  std::string long_key;
  for (int i = 0; i < 120; ++i) long_key += "\u00e7";
  EXPECT_NE(Clean({"a", "b", "c", "d", long_key}, "").Keys, "");
  EXPECT_EQ(Clean({"a", "b", "c", "d", long_key + "\u00e7"}, "").Keys, "");
}

TEST(KeysTest, CleanAlsoCleansTheSubject) {
  // Three keys are below the minimum, so Keys is empty while the subject is still lower-cased and
  // sorted.
  auto got = Clean(numbered(3), "CI/build");
  EXPECT_EQ(got.Keys, "");
  EXPECT_EQ(got.Subject, "build / ci");
}

TEST(KeysTest, Subject) {
  const std::string secret = std::string("password") + "=" + "hunter2hunter2";
  struct Case {
    const char* name;
    std::string subject;
    std::string want;
  };
  const Case cases[] = {
      {"sorted and lower-cased", "Build / ci", "build / ci"},
      {"the same without blanks", "CI/build", "build / ci"},
      {"repeats dropped", "Zeta / alpha / zeta", "alpha / zeta"},
      {"white space collapsed", "  release   notes \t/  Deploy ", "deploy / release notes"},
      {"one part", "Database", "database"},
      {"non-ASCII letters lower-cased", "\u00c7ALI\u015eMA", "\u00e7ali\u015fma"},
      {"empty subject", "", ""},
      {"empty part", "a//b", ""},
      {"blank part", "a/  /b", ""},
      {"trailing slash", "a/", ""},
      {"120 characters", std::string(120, 'a'), std::string(120, 'a')},
      {"121 characters", std::string(121, 'a'), ""},
      {"line feed", "a\nb", ""},
      {"carriage return", "a\rb", ""},
      {"invalid UTF-8", "a\xc3", ""},
      {"secret", secret, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Subject(tc.subject), tc.want);
  }
}

}  // namespace
}  // namespace morvalix::memory::keys
