#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "server/internal/device/helper/helper.h"
#include "server/internal/device/model/model.h"
#include "tests/support/process.h"
#include "tests/support/programs.h"

namespace morvalix::device::helper {
namespace {

namespace fs = std::filesystem;

void make_file(const fs::path& p, fs::perms mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, mode);
}

// A server in an application bundle's layout: bin/morvalix-server beside
// bin/tessdrive, and Helpers/tessdrive one folder up.
struct Layout {
  testing::TempDir tmp;
  fs::path root{tmp.path};
  fs::path exe = root / "bin" / "morvalix-server";
  fs::path beside = root / "bin" / "tessdrive";
  fs::path bundled = root / "Helpers" / "tessdrive";
  fs::path plain = root / "plain";
  Layout() { make_file(exe, fs::perms::owner_all); }
};

TEST(HelperResolve, Candidates) {
  constexpr auto kExec = fs::perms::owner_all;
  struct Case {
    const char* name;
    bool beside;       // an executable "tessdrive" beside the server
    bool beside_dir;   // a folder of that name there instead
    bool bundled;      // an executable ../Helpers/tessdrive
    std::string over;  // relative to the layout's root when it starts with "@"
    std::optional<fs::perms> over_mode;
    std::string want;  // "beside", "bundled", "override" or "" for helper_missing
  };
  const Case cases[] = {
      {"beside wins over the bundle", true, false, true, "", std::nullopt, "beside"},
      {"the bundle's helper alone", false, false, true, "", std::nullopt, "bundled"},
      {"a folder beside never counts", false, true, true, "", std::nullopt, "bundled"},
      {"neither place", false, true, false, "", std::nullopt, ""},
      {"absolute executable override", true, false, true, "@plain", kExec, "override"},
      {"execute bit for others only", true, false, true, "@plain", fs::perms::others_exec | fs::perms::owner_read,
       "override"},
      {"relative override", true, false, true, "bin/tessdrive", std::nullopt, ""},
      {"override without execute bit", true, false, true, "@plain", fs::perms::owner_read | fs::perms::owner_write,
       ""},
      {"missing override", true, false, true, "@nothing-here", std::nullopt, ""},
      {"folder override", true, false, true, "@bin", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l;
    if (c.beside) make_file(l.beside, kExec);
    if (c.beside_dir) fs::create_directories(l.beside);
    if (c.bundled) make_file(l.bundled, kExec);
    std::string over = c.over;
    if (over.starts_with("@")) over = (l.root / over.substr(1)).string();
    if (c.over_mode) make_file(l.plain, *c.over_mode);
    auto r = Resolve(over, l.exe.string());
    if (c.want.empty()) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(model::code_of(r.error()), model::kHelperMissing);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    const fs::path want = c.want == "beside" ? l.beside : c.want == "bundled" ? l.bundled : l.plain;
    EXPECT_EQ(*r, want.lexically_normal().string());
  }
}

TEST(HelperResolve, ReturnsCleanedPaths) {
  Layout l;
  make_file(l.bundled, fs::perms::owner_all);
  auto r = Resolve("", l.exe.string());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find(".."), std::string::npos) << *r;
  make_file(l.plain, fs::perms::owner_all);
  auto o = Resolve(l.root.string() + "/bin/..//plain", l.exe.string());
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, l.plain.string());
  EXPECT_FALSE(Resolve("", ""));
}

TEST(HelperFind, OverrideFromEnvironment) {
  const char* before = std::getenv(kOverrideVar);
  const std::optional<std::string> saved = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  ::setenv(kOverrideVar, testing::programs::helper_standin(), 1);
  auto found = Find();
  ::setenv(kOverrideVar, "tessdrive", 1);
  auto relative = Find();
  if (saved) {
    ::setenv(kOverrideVar, saved->c_str(), 1);
  } else {
    ::unsetenv(kOverrideVar);
  }
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, fs::path(testing::programs::helper_standin()).lexically_normal().string());
  ASSERT_FALSE(relative);
  EXPECT_EQ(model::code_of(relative.error()), model::kHelperMissing);
}

}  // namespace
}  // namespace morvalix::device::helper
