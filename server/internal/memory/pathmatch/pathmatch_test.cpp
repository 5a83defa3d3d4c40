/*
 * Pins the behaviour of the three public functions with tables of inputs and expected results.
 * Extract is checked on whole sentences, Intersects on pairs of paths and globs, and MatchElement
 * on single elements, including malformed patterns. Failure messages print the inputs, as the
 * cases have no names.
 */
#include "server/internal/memory/pathmatch/pathmatch.h"

#include <gtest/gtest.h>

namespace morvalix::memory::pathmatch {
namespace {

TEST(ExtractTest, FindsPathsInText) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Several cases expect nothing, and for different reasons: the web address is cut at its colon,
  // the mail address and the scoped package contain "@", and "src/" ends in an empty part.
  // "2024/05" is kept because a path with a slash needs no known extension.
  const Case cases[] = {
      {"See src/auth/login.ts:42, then run tests.", {"src/auth/login.ts"}},
      {"Everything under internal/store/... matters.", {"internal/store/**"}},
      {"Read https://example.com/a/b.md and mail dev@example.com", {}},
      {"scoped @org/pkg/index.ts", {}},
      {"Edit app.ts and README", {"app.ts"}},
      {"Version 1.2.3 and notes.docx", {}},
      {"Changed *.tsx and config.YAML!", {"*.tsx", "config.YAML"}},
      {"run ./src/app.ts then ./src/app.ts again", {"./src/app.ts"}},
      {"folders src/app and 2024/05", {"src/app", "2024/05"}},
      {"not /app.ts nor src/ nor a//b", {}},
      {"absolute /etc/passwd stays", {"/etc/passwd"}},
      {"quoted \"db/migrations\" and (lib/util.go), `cmd/main.go`;", {"db/migrations", "lib/util.go", "cmd/main.go"}},
      {"unicode yapılandırma/ayarlar.json", {"yapılandırma/ayarlar.json"}},
      {"glob src/**/x.ts and data[1].json", {"src/**/x.ts", "data[1].json"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Extract(c.text), c.want) << c.text;
}

TEST(IntersectsTest, Table) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"**/*.ts", "cmd/server/app.ts", true},
      {"cmd/*.ts", "cmd/server/app.ts", false},
      {"*.ts", "cmd/server/app.ts", true},
      {"cmd/server/app.ts", "**/*.ts", true},  // glob second is swapped
      {"app.ts", "src/app.ts", true},
      {"src/app.ts", "app.ts", false},
      {"./src/app.ts", "src/app.ts", true},
      {"src/app.ts", "./src/app.ts", true},
      {"src/app.ts", "src/main.ts", false},
      {"src/*", "src/**/x.ts", true},
      {"docs/*.md", "src/*.ts", false},
      {"*.md", "src/*.ts", true},
      {"src/**", "src", true},  // "**" matches zero segments
      {"src/**", "src/a/b/c.go", true},
      {"src/**/c.go", "src/c.go", true},
      {"src/**/c.go", "lib/c.go", false},
      {"src/[a-c].go", "src/b.go", true},
      {"src/[^a-c].go", "src/b.go", false},
      {"src/[^a-c].go", "src/d.go", true},
      {"src/[a-.go", "src/a.go", false},  // malformed class matches nothing
      {"src/?.go", "src/ab.go", false},
      {"src/??.go", "src/ğü.go", true},  // one character, not one byte
      {"src/\\*.go", "lib/*.go", false},  // both count as globs: literal dirs differ
      {"a.go", "", false},
      {"app.ts", "src/app.ts/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Intersects(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(MatchElementTest, Table) {
  struct Case {
    std::string pattern, name;
    bool want;
  };
  // The expected false has two sources: a pattern such as "[a-]" does not compile, while "[z-a]"
  // compiles to a range that holds nothing. "*b*b" on "abab" needs the second star to grow by one
  // character before the last "b" fits.
  const Case cases[] = {
      {"*", "", true},
      {"*", "abc", true},
      {"a*c", "abbbc", true},
      {"a*c", "abbbd", false},
      {"*.t?", "x.ts", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"[\\]]", "]", true},
      {"[]]", "]", false},
      {"[a-]", "a", false},
      {"x\\", "x", false},
      {"[ab", "a", false},
      {"[z-a]", "m", false},
      {"*b*b", "abab", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchElement(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

}  // namespace
}  // namespace morvalix::memory::pathmatch
