/*
 * Checks the registry's own consistency first, then the tags and lock files derived from write
 * scopes. The tables compare whole result lists, so order and repeats count as well as content.
 */
#include "server/internal/work/resources/resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace morvalix::work::resources {
namespace {

using Strings = std::vector<std::string>;

TEST(Resources, RegistryHoldsEveryManifestAndLockOnce) {
  std::set<std::string_view> names;
  // insert reports false for a name already in the set, so a duplicate entry is named in the
  // failure.
  for (const auto& e : kRegistry) EXPECT_TRUE(names.insert(e.name).second) << e.name;
  EXPECT_EQ(names.size(), 18u);
  // Every lock file a manifest brings is itself a registry entry without locks.
  for (const auto& e : kRegistry) {
    for (auto l : e.locks) {
      auto it = std::ranges::find_if(kRegistry, [&](const Entry& x) { return x.name == l; });
      // Must stop the test when the lock file is not registered, since the next lines dereference
      // the iterator.
      ASSERT_NE(it, kRegistry.end()) << l;
      EXPECT_TRUE(it->locks.empty()) << l;
      EXPECT_EQ(it->tag, kLockfile);
    }
  }
}

TEST(Resources, TagsOfWriteScopes) {
  struct Case {
    Strings patterns;
    Strings want;
  };
  // Near misses matter most here: a wildcard is not expanded, and a longer file or directory name
  // must not match by its ending. Two manifests give the tag twice.
  const std::vector<Case> cases = {
      {{"package.json"}, {"lockfile"}},
      {{"apps/web/package.json"}, {"lockfile"}},
      {{"apps/web/*.json"}, {}},
      {{"mypackage.json"}, {}},
      {{"prisma/schema.prisma"}, {"migrations"}},
      {{"db/prisma/schema.prisma"}, {"migrations"}},
      {{"myprisma/schema.prisma"}, {}},
      {{"db/migrations/**"}, {"migrations"}},
      {{"migrations"}, {"migrations"}},
      {{"db/migrations_old/x"}, {}},
      {{"package.json", "go.mod"}, {"lockfile", "lockfile"}},
      {{"yarn.lock"}, {"lockfile"}},
      {{"src/**", "README.md"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tags(c.patterns), c.want) << ::testing::PrintToString(c.patterns);
  }
}

TEST(Resources, RootLocksComeWithTheirManifest) {
  struct Case {
    Strings patterns;
    std::string file;
    bool want;
  };
  // A manifest in a subdirectory brings the lock file at the root, not one beside it. Naming a
  // lock file alone brings nothing, because its own entry lists no locks.
  const std::vector<Case> cases = {
      {{"apps/web/package.json"}, "pnpm-lock.yaml", true},
      {{"apps/web/package.json"}, "apps/web/pnpm-lock.yaml", false},
      {{"package.json"}, "bun.lockb", true},
      {{"go.mod"}, "go.sum", true},
      {{"go.mod"}, "go.work.sum", false},
      {{"Cargo.lock"}, "Cargo.lock", false},
      {{"Cargo.lock"}, "Cargo.toml", false},
      {{"pyproject.toml"}, "poetry.lock", true},
      {{"apps/*/package.json"}, "yarn.lock", true},  // plain text: the pattern still ends in /package.json
      {{"src/**"}, "package-lock.json", false},
      {{}, "go.sum", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RootLock(c.patterns, c.file), c.want) << ::testing::PrintToString(c.patterns) << " " << c.file;
  }
  // Pattern order wins over registry order: Gemfile comes first here although package.json leads
  // the registry.
  EXPECT_EQ(Locks(Strings{"Gemfile", "package.json"}),
            (Strings{"Gemfile.lock", "pnpm-lock.yaml", "package-lock.json", "yarn.lock", "bun.lock", "bun.lockb"}));
  EXPECT_TRUE(Locks(Strings{}).empty());
}

}  // namespace
}  // namespace morvalix::work::resources
