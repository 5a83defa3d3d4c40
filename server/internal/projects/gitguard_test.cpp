#include "server/internal/projects/gitguard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "server/internal/projects/projects.h"
#include "server/internal/projects/test_repo.h"

namespace morvalix::projects {
namespace {

using namespace std::chrono_literals;
using testing::git;
using testing::TempDir;
using testing::write_text;
namespace fsys = std::filesystem;

TEST(NeutralisingEnv, OnlyTheRepositorysOwnDrivers) {
  struct Case {
    std::string name;
    std::string listing;
    std::vector<std::string> want;
  };
  auto z = [](std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) {
      out += p;
      out += '\0';
    }
    return out;
  };
  const Case cases[] = {
      {"nothing named", z({"global", "user.name", "local", "core.bare"}), {}},
      {"global drivers stay", z({"global", "filter.lfs.clean", "system", "merge.ours.driver"}), {}},
      {"local filter with a dotted name",
       z({"local", "filter.x.y.clean", "local", "filter.x.y.required"}),
       {"GIT_CONFIG_COUNT=4", "GIT_CONFIG_KEY_0=filter.x.y.clean", "GIT_CONFIG_VALUE_0=",
        "GIT_CONFIG_KEY_1=filter.x.y.smudge", "GIT_CONFIG_VALUE_1=", "GIT_CONFIG_KEY_2=filter.x.y.process",
        "GIT_CONFIG_VALUE_2=", "GIT_CONFIG_KEY_3=filter.x.y.required", "GIT_CONFIG_VALUE_3=false"}},
      {"worktree merge driver and a remote's upload-pack",
       z({"worktree", "merge.z=1.driver", "local", "remote.origin.uploadpack", "local", "remote.origin.url"}),
       {"GIT_CONFIG_COUNT=3", "GIT_CONFIG_KEY_0=merge.z=1.driver",
        "GIT_CONFIG_VALUE_0=git merge-file --marker-size=%L %A %O %B", "GIT_CONFIG_KEY_1=remote.origin.uploadpack",
        "GIT_CONFIG_VALUE_1=git-upload-pack", "GIT_CONFIG_KEY_2=remote.origin.receivepack",
        "GIT_CONFIG_VALUE_2=git-receive-pack"}},
      {"keys without a driver name", z({"local", "filter.clean", "local", "diff.external"}), {}},
      {"a scope without its key", z({"local"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(NeutralisingEnv(c.listing), c.want) << c.name;
}

// A checkout whose own configuration names a command for every hook point
// git offers; each command leaves a marker file when it runs.
class HostileRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    work = tmp.path() / "work";
    markers = tmp.path() / "markers";
    fsys::create_directories(work);
    fsys::create_directories(markers);
    git(work, {"init", "-q"});
    write_text(work / ".gitattributes", "*.txt filter=x diff=y merge=z\n");
    write_text(work / "a.txt", "one\n");
    git(work, {"add", "."});
    git(work, {"commit", "-q", "-m", "init"});
    const std::string m = markers.string();
    auto touch = [&](const std::string& name) { return "touch " + m + "/" + name; };
    std::ofstream cfg(work / ".git" / "config", std::ios::app);
    cfg << "[filter \"x\"]\n\tclean = " << touch("clean") << "; cat\n\tsmudge = " << touch("smudge")
        << "; cat\n\tprocess = " << touch("process") << "\n\trequired = true\n"
        << "[diff \"y\"]\n\ttextconv = " << touch("textconv") << "; cat\n\tcommand = " << touch("diffcmd") << "\n"
        << "[diff]\n\texternal = " << touch("external") << "\n"
        << "[merge \"z\"]\n\tdriver = " << touch("merge") << "; false\n"
        << "[core]\n\tfsmonitor = " << touch("fsmonitor") << "\n\thooksPath = " << (tmp.path() / "hooks").string()
        << "\n\teditor = " << touch("editor") << "\n"
        << "[include]\n\tpath = " << (tmp.path() / "included").string() << "\n";
    cfg.close();
    // An included file counts as the repository's own.
    write_text(tmp.path() / "included", "[filter \"w\"]\n\tclean = " + touch("included") + "; cat\n");
    write_text(work / "b.w", "bee\n");
    write_text(work / ".gitattributes", "*.txt filter=x diff=y merge=z\n*.w filter=w\n");
    fsys::create_directories(tmp.path() / "hooks");
    for (const char* hook : {"pre-commit", "commit-msg", "post-commit", "post-checkout", "post-merge", "pre-auto-gc"}) {
      const auto p = tmp.path() / "hooks" / hook;
      write_text(p, "#!/bin/sh\n" + touch(std::string("hook-") + hook) + "\n");
      ::chmod(p.c_str(), 0755);
    }
  }

  std::vector<std::string> ran() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(markers)) out.push_back(e.path().filename().string());
    return out;
  }

  Result<std::string> run(std::vector<std::string> args) {
    ExecResult r = RunGuardedGit({}, 10s, GitCall{work.string(), std::move(args), {}});
    if (!r.status) return fail(r.status.error().wrap(r.err));
    return r.out;
  }

  TempDir tmp;
  fsys::path work, markers;
};

TEST_F(HostileRepo, NothingTheRepositoryNamesEverRuns) {
  write_text(work / "a.txt", "two\n");
  // The project list and inspection.
  auto info = GitInfo({}, work.string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->branch, "main");
  EXPECT_EQ(info->dirty, 3);  // a.txt, .gitattributes, b.w
  auto inspected = Inspect({}, work.string());
  ASSERT_TRUE(inspected) << inspected.error().message();
  ASSERT_TRUE(inspected->git);
  ASSERT_TRUE(Branches({}, work.string(), false));

  // Content commands: their output is git's own, not the drivers'.
  auto diff = run({"diff"});
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_NE(diff->find("-one\n+two\n"), std::string::npos) << *diff;
  ASSERT_TRUE(run({"add", "-A"}));
  ASSERT_TRUE(run({"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "-m", "second"}));
  auto show = run({"show", "HEAD", "--", "a.txt"});
  ASSERT_TRUE(show) << show.error().message();
  EXPECT_NE(show->find("+two\n"), std::string::npos);
  ASSERT_TRUE(run({"log", "-p", "-1"}));
  // The stored blob is the file as written: no clean filter touched it.
  EXPECT_EQ(*run({"cat-file", "-p", "HEAD:b.w"}), "bee\n");

  // A merge with a conflict-free change on each side goes through git's own
  // text merge instead of the driver.
  ASSERT_TRUE(run({"switch", "-q", "-c", "side", "HEAD~1"}));
  write_text(work / "a.txt", "one\nside\n");
  ASSERT_TRUE(run({"-c", "user.name=T", "-c", "user.email=t@e", "commit", "-q", "-a", "-m", "side"}));
  ASSERT_TRUE(run({"switch", "-q", "main"}));
  auto merged = run({"-c", "user.name=T", "-c", "user.email=t@e", "merge", "-q", "--no-ff", "side"});
  EXPECT_FALSE(merged);  // both sides changed line one's neighbourhood: a conflict, from git's own merge
  EXPECT_TRUE(run({"merge", "--abort"}));

  EXPECT_EQ(ran(), std::vector<std::string>{});

  // The checkout is as hostile as it looks: git run plainly (past the
  // monitor, which would fail the status) starts its filter.
  write_text(work / "a.txt", "six\n");
  run_program({}, 10s, ExecRequest{"git", {"-C", work.string(), "-c", "core.fsmonitor=false", "status"},
                                   current_environment()});
  // (A filter with a process command runs that instead of its clean one.)
  EXPECT_EQ(ran(), std::vector<std::string>{"process"});
}

TEST_F(HostileRepo, TheUsersOwnConfigurationStillApplies) {
  // A global filter of the user's (as git-lfs installs one) keeps working.
  const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const fsys::path home = tmp.path() / "home";
  fsys::create_directories(home);
  write_text(home / ".gitconfig", "[filter \"up\"]\n\tclean = tr a-z A-Z\n");
  ::setenv("HOME", home.c_str(), 1);
  write_text(work / ".gitattributes", "*.up filter=up\n");
  write_text(work / "c.up", "quiet\n");
  auto added = run({"add", "c.up"});
  auto blob = run({"cat-file", "-p", ":c.up"});
  ::setenv("HOME", old_home.c_str(), 1);
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(*blob, "QUIET\n");
  EXPECT_EQ(ran(), std::vector<std::string>{});
}

TEST(GuardedGit, FailuresAndTheDeadline) {
  TempDir tmp;
  ExecResult empty = RunGuardedGit({}, 3s, GitCall{"", {"status"}, {}});
  EXPECT_FALSE(empty.status);
  // A folder that is not there fails at the listing, like the command would.
  ExecResult missing = RunGuardedGit({}, 3s, GitCall{(tmp.path() / "gone").string(), {"status"}, {}});
  ASSERT_FALSE(missing.status);
  EXPECT_NE(missing.err.find("cannot change to"), std::string::npos) << missing.err;
  ExecResult late = RunGuardedGit({}, 0s, GitCall{tmp.str(), {"status"}, {}});
  ASSERT_FALSE(late.status);
  EXPECT_TRUE(late.status.error().is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace morvalix::projects
