/*
 * Checks path resolving, the missing-folder test, package names and whole inspections against real
 * folders, links and a git repository built under a TempDir. Expected JSON is compared as one
 * string, so a change in member order or in how null is written fails here.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "server/internal/projects/projects.h"
#include "server/internal/projects/test_repo.h"

namespace morvalix::projects {
namespace {

using testing::git;
using testing::TempDir;
using testing::write_text;

// Points HOME at a test folder for one scope. The variable belongs to the whole process, so the
// destructor puts the earlier value back even when an assertion leaves the test early.
class HomeGuard {
 public:
  explicit HomeGuard(const std::string& home) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", home.c_str(), 1);
  }
  ~HomeGuard() { ::setenv("HOME", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(RealPath, TildeAbsoluteAndLinks) {
  TempDir tmp;
  // The temporary folder may itself lie behind a link, which RealPath would resolve; the expected
  // paths must start from the resolved form.
  auto root = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(root / "real");
  std::filesystem::create_symlink(root / "real", root / "link");
  HomeGuard home(root.string());
  auto cwd = std::filesystem::current_path().string();
  struct Case {
    std::string in, want;
  };
  // "rel/./x/../y/" loses its dots and final slash and lands under the working directory.
  // "link/missing" does not exist, so its link stays in the answer, while "link" alone resolves to
  // "real".
  const Case cases[] = {
      {"~", root.string()},
      {"~/work/app", (root / "work/app").string()},
      {"~other/app", cwd + "/~other/app"},
      {"rel/./x/../y/", cwd + "/rel/y"},
      {(root / "link").string(), (root / "real").string()},
      {(root / "link/missing").string(), (root / "link/missing").string()},
  };
  for (const auto& c : cases) {
    auto got = RealPath(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }

  ::setenv("HOME", "", 1);
  // An empty HOME is refused just like an unset one. The guard is still in scope and undoes this
  // change too.
  auto bad = RealPath("~/x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("home dir: ")) << bad.error().message();
}

TEST(Missing, Cases) {
  TempDir tmp;
  write_text(tmp.path() / "file", "x");
  EXPECT_TRUE(Missing(""));
  EXPECT_TRUE(Missing((tmp.path() / "nope").string()));
  EXPECT_TRUE(Missing((tmp.path() / "file").string()));
  EXPECT_FALSE(Missing(tmp.str()));
}

TEST(Inspect, MissingFolder) {
  TempDir tmp;
  // The default stop token never asks for a stop. Neither "gone" nor "my-app" exists, so the name
  // can come only from the path.
  auto insp = Inspect({}, (tmp.path() / "gone" / "my-app").string());
  ASSERT_TRUE(insp);
  EXPECT_EQ(insp->name, "my-app");
  EXPECT_FALSE(insp->exists);
  EXPECT_FALSE(insp->readable);
  EXPECT_FALSE(insp->git);
  EXPECT_EQ(to_json(*insp), R"({"path":")" + insp->path +
                                R"(","name":"my-app","exists":false,"readable":false,"git":null,"project_id":null})");
}

TEST(Inspect, PackageNameAndGitState) {
  TempDir tmp;
  auto dir = std::filesystem::canonical(tmp.path()) / "folder";
  std::filesystem::create_directories(dir);
  struct Case {
    std::string manifest, want;
  };
  const Case cases[] = {
      {R"({"name":"web-app"})", "web-app"},
      {R"({"name":""})", "folder"},
      {R"({"name":7})", "folder"},
      {R"({"name":)", "folder"},
      {"", "folder"},
  };
  for (const auto& c : cases) {
    // Removes the previous case's manifest; the last case, with empty text, then runs with no
    // package.json at all.
    std::filesystem::remove(dir / "package.json");
    if (!c.manifest.empty()) write_text(dir / "package.json", c.manifest);
    EXPECT_EQ(packageName(dir.string(), "folder"), c.want) << c.manifest;
  }

  write_text(dir / "package.json", R"({"name":"web-app"})");
  git(dir, {"init", "-q"});
  git(dir, {"add", "package.json"});
  // GitInfo gives nothing before the first commit. With the only file committed, the dirty count
  // is 0.
  git(dir, {"commit", "-q", "-m", "x"});
  auto insp = Inspect({}, dir.string());
  ASSERT_TRUE(insp);
  // Inspect leaves this member unset; filling it here covers the writer's non-null branch.
  insp->project_id = "P1";
  EXPECT_EQ(to_json(*insp), R"({"path":")" + dir.string() +
                                R"(","name":"web-app","exists":true,"readable":true,"git":{"branch":"main","dirty":0},"project_id":"P1"})");
}

TEST(Inspect, UnreadableFolder) {
  TempDir tmp;
  auto dir = tmp.path() / "locked";
  std::filesystem::create_directories(dir);
  // Execute permission without read lets the folder be examined but not listed, which sets exists
  // and leaves readable false.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_exec);
  Result<Inspection> insp = fail("not run");
  ASSERT_TRUE(testing::run_without_dac_override([&] { insp = Inspect({}, dir.string()); }));
  ASSERT_TRUE(insp);
  EXPECT_TRUE(insp->exists);
  EXPECT_FALSE(insp->readable);
  // The folder's own name is expected because package.json is not tried once listing fails.
  EXPECT_EQ(insp->name, "locked");
  EXPECT_FALSE(insp->git);
}

}  // namespace
}  // namespace morvalix::projects
