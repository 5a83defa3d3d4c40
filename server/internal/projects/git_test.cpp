/*
 * Runs the git functions against real repositories built in temporary folders, and against a
 * scripted git where a real one would not fail or hang on demand. Repos builds an origin and a
 * clone of it anew for each test, so its tests may commit, edit and switch freely. GitStandIn
 * changes PATH for the whole process and puts it back when it is destroyed, so its scope decides
 * which git runs.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <unistd.h>

#include <fstream>
#include <ranges>
#include <thread>

#include "server/internal/projects/projects.h"
#include "server/internal/projects/test_repo.h"
#include "tests/support/process.h"

namespace morvalix::projects {
namespace {

using namespace std::chrono_literals;
using testing::git;
using testing::TempDir;
using testing::write_text;

// The server runs only its own git subcommands, so a test that needs git to
// misbehave puts a stand-in first on PATH: the guard's configuration listing
// goes to the real git, and the call itself runs the given shell script.
class GitStandIn {
 public:
  explicit GitStandIn(const std::string& script) : old_path_(::getenv("PATH") ? ::getenv("PATH") : "") {
    std::string real;
    for (auto dir : std::views::split(std::string_view(old_path_), ':')) {
      auto candidate = std::filesystem::path(std::string_view(dir)) / "git";
      if (::access(candidate.c_str(), X_OK) == 0) {
        real = candidate.string();
        break;
      }
    }
    auto bin = dir_.path() / "git";
    // The blanks put around $* let " config " match the argument as a whole word even in first or
    // last place.
    write_text(bin, "#!/bin/sh\ncase \" $* \" in *\" config \"*) exec '" + real + "' \"$@\" ;; esac\n"
                    "exec /bin/sh -c \"$MORVALIX_TEST_GIT_SCRIPT\"\n");
    std::filesystem::permissions(bin, std::filesystem::perms::owner_all);
    ::setenv("MORVALIX_TEST_GIT_SCRIPT", script.c_str(), 1);
    ::setenv("PATH", (dir_.str() + ":" + old_path_).c_str(), 1);
  }
  ~GitStandIn() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("MORVALIX_TEST_GIT_SCRIPT");
  }
  GitStandIn(const GitStandIn&) = delete;
  GitStandIn& operator=(const GitStandIn&) = delete;

 private:
  std::string old_path_;
  TempDir dir_;
};

// A repository "origin" with main and feature/x, and a clone "work" of it
// with a local-only branch; commit dates fix the listing order.
class Repos : public ::testing::Test {
 protected:
  // The dates give newest (5 January), older (2) and main (1) on the local side, feature/x (3) and
  // main (1) on the remote side.
  void SetUp() override {
    origin = tmp.path() / "origin";
    work = tmp.path() / "work";
    std::filesystem::create_directories(origin);
    git(origin, {"init", "-q"});
    write_text(origin / "a.txt", "one\n");
    git(origin, {"add", "a.txt"});
    git(origin, {"commit", "-q", "-m", "first"}, "2026-01-01T00:00:00Z");
    git(origin, {"switch", "-q", "-c", "feature/x"});
    write_text(origin / "a.txt", "feature\n");
    git(origin, {"commit", "-q", "-am", "feature"}, "2026-01-03T00:00:00Z");
    git(origin, {"switch", "-q", "main"});
    git(tmp.path(), {"clone", "-q", origin.string(), work.string()});
    git(work, {"switch", "-q", "-c", "older", "HEAD"});
    git(work, {"commit", "-q", "--allow-empty", "-m", "older"}, "2026-01-02T00:00:00Z");
    git(work, {"switch", "-q", "-c", "newest", "main"});
    git(work, {"commit", "-q", "--allow-empty", "-m", "newest"}, "2026-01-05T00:00:00Z");
    git(work, {"switch", "-q", "main"});
  }
  TempDir tmp;
  std::filesystem::path origin, work;
};

TEST_F(Repos, GitInfoBranchDirtyAndDetached) {
  auto g = GitInfo({}, work.string());
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, (Git{"main", 0}));

  write_text(work / "a.txt", "changed\n");
  write_text(work / "new.txt", "new\n");
  g = GitInfo({}, work.string());
  ASSERT_TRUE(g);
  // One modified tracked file and one untracked file make two status lines.
  EXPECT_EQ(g->dirty, 2);

  git(work, {"checkout", "-q", "--detach", "HEAD"});
  g = GitInfo({}, work.string());
  ASSERT_TRUE(g);
  // rev-parse --abbrev-ref prints HEAD itself when no branch is checked out.
  EXPECT_EQ(g->branch, "HEAD");
}

TEST(Git, RepositoryWithoutCommitHasNoState) {
  TempDir tmp;
  git(tmp.path(), {"init", "-q"});
  // HEAD names a branch that has no commit yet, so rev-parse fails; Inspect still reports the
  // folder as readable and only leaves git empty.
  EXPECT_FALSE(GitInfo({}, tmp.str()));
  EXPECT_FALSE(Head({}, tmp.str()));
  auto insp = Inspect({}, tmp.str());
  ASSERT_TRUE(insp);
  EXPECT_TRUE(insp->exists);
  EXPECT_TRUE(insp->readable);
  EXPECT_FALSE(insp->git);
  EXPECT_FALSE(Branches({}, tmp.str(), false));
}

TEST(Git, FailureCarriesSubcommandCauseAndStderr) {
  TempDir tmp;
  auto r = RunGit({}, 3s, tmp.str(), {"rev-parse", "HEAD"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("git rev-parse: exit status 128: fatal: not a git repository"))
      << r.error().message();
  EXPECT_EQ(r.error().code(), 128);
  EXPECT_FALSE(r.error().message().ends_with("\n"));

  auto empty = RunGit({}, 3s, "", {"status"});
  ASSERT_FALSE(empty);

  // Output written before a failure is there for callers that ask for it.
  std::string partial;
  git(tmp.path(), {"init", "-q"});
  GitStandIn half("echo some; echo why >&2; exit 3");
  auto failed = RunGit({}, 3s, tmp.str(), {"status"}, &partial);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "git status: exit status 3: why");
  EXPECT_EQ(failed.error().code(), 3);
  // Standard error is trimmed for the message, but the partial output keeps its newline.
  EXPECT_EQ(partial, "some\n");
}

TEST_F(Repos, InheritedGitVariablesDoNotRedirectGit) {
  // GIT_DIR would point every call at another repository.
  ::setenv("GIT_DIR", (tmp.path() / "nowhere").c_str(), 1);
  ::setenv("GIT_CONFIG_PARAMETERS", "'core.fsmonitor'='true'", 1);
  // The variables are unset before the assertions, since a failed ASSERT leaves the test at once
  // and later tests would inherit them.
  auto g = GitInfo({}, work.string());
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_CONFIG_PARAMETERS");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->branch, "main");

  // The server's own variables pass; the two fixed ones win over inherited values.
  ::setenv("MORVALIX_TEST_MARKER", "kept", 1);
  ::setenv("GIT_TERMINAL_PROMPT", "1", 1);
  Result<std::string> env = [&] {
    GitStandIn showenv("env");
    return RunGit({}, 3s, work.string(), {"status"});
  }();
  ::unsetenv("MORVALIX_TEST_MARKER");
  ::unsetenv("GIT_TERMINAL_PROMPT");
  ASSERT_TRUE(env) << env.error().message();
  // The newline on both sides makes the match cover a whole line; the last check leaves them out
  // to find the old value anywhere.
  EXPECT_NE(env->find("\nMORVALIX_TEST_MARKER=kept\n"), std::string::npos);
  EXPECT_NE(env->find("\nGIT_TERMINAL_PROMPT=0\n"), std::string::npos);
  EXPECT_NE(env->find("\nGIT_OPTIONAL_LOCKS=0\n"), std::string::npos);
  EXPECT_EQ(env->find("GIT_TERMINAL_PROMPT=1"), std::string::npos);
}

TEST_F(Repos, HeadAndExistsAt) {
  auto head = Head({}, work.string());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), 40u);
  struct Case {
    std::string commit, path;
    bool want;
  };
  // "HEAD" would resolve in git, so its false shows that the id check refuses it first; the
  // 12-digit prefix shows that short ids are allowed.
  const Case cases[] = {
      {*head, "a.txt", true},
      {*head, "missing.txt", false},
      {head->substr(0, 12), "a.txt", true},
      {"HEAD", "a.txt", false},          // not an object id
      {"--output=/tmp/x", "a.txt", false},
      {"", "a.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ExistsAt({}, work.string(), c.commit, c.path), c.want) << c.commit << " " << c.path;
}

TEST_F(Repos, BranchListOrder) {
  auto b = Branches({}, work.string(), false);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->current, "main");
  EXPECT_EQ(b->local, (std::vector<std::string>{"newest", "older", "main"}));
  // origin/HEAD exists in a clone and is left out.
  EXPECT_EQ(b->remote, (std::vector<std::string>{"origin/feature/x", "origin/main"}));
  EXPECT_EQ(to_json(*b),
            R"({"current":"main","local":["newest","older","main"],"remote":["origin/feature/x","origin/main"]})");

  // The fetch flag prunes a branch that the remote deleted.
  git(origin, {"branch", "-q", "-D", "feature/x"});
  b = Branches({}, work.string(), true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->remote, (std::vector<std::string>{"origin/main"}));

  TempDir empty;
  git(empty.path(), {"init", "-q"});
  git(empty.path(), {"commit", "-q", "--allow-empty", "-m", "x"});
  // main can only be deleted once it is no longer checked out.
  git(empty.path(), {"checkout", "-q", "--detach"});
  git(empty.path(), {"branch", "-q", "-D", "main"});
  b = Branches({}, empty.str(), false);
  // HEAD is detached on a commit, so the lookup works even though no branch is left; in a
  // repository without a commit it fails.
  ASSERT_TRUE(b);
  EXPECT_EQ(to_json(*b), R"({"current":"HEAD","local":[],"remote":[]})");
}

TEST_F(Repos, SwitchRefusesUnknownNames) {
  // "origin/main" exists, but only as a remote branch, so the local list does not hold it.
  for (const std::string name : {"-f", "--orphan=x", "nope", "origin/main"}) {
    auto r = Switch({}, work.string(), name, false);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is(ErrUnknownBranch)) << name;
    EXPECT_EQ(r.error().message(), "unknown branch");
  }
  auto r = Switch({}, work.string(), "main", true);  // not a remote name
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrUnknownBranch));
}

TEST_F(Repos, SwitchLocalAndRefusedWhenChangesWouldBeLost) {
  ASSERT_TRUE(Switch({}, work.string(), "older", false));
  EXPECT_EQ(GitInfo({}, work.string())->branch, "older");

  // origin/feature/x changes a.txt; a local edit of a.txt blocks the switch.
  write_text(work / "a.txt", "local edit\n");
  // There is no local feature/x yet, so this runs git switch --track, which git refuses because it
  // would overwrite the edit.
  auto r = Switch({}, work.string(), "origin/feature/x", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("git switch: exit status 1: error:")) << r.error().message();
  EXPECT_EQ(GitInfo({}, work.string())->branch, "older");
  std::ifstream in(work / "a.txt");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "local edit\n");
}

TEST_F(Repos, SwitchRemoteCreatesTrackingBranchOrUsesTheLocalOne) {
  ASSERT_TRUE(Switch({}, work.string(), "origin/feature/x", true));
  EXPECT_EQ(GitInfo({}, work.string())->branch, "feature/x");
  EXPECT_EQ(git(work, {"rev-parse", "--abbrev-ref", "feature/x@{upstream}"}), "origin/feature/x\n");

  // A local namesake that differs from the remote is checked out as it is.
  git(work, {"switch", "-q", "main"});
  // Puts local main one commit ahead of origin/main, so the two tips can be told apart below.
  git(work, {"commit", "-q", "--allow-empty", "-m", "local main"});
  auto local_tip = git(work, {"rev-parse", "main"});
  git(work, {"switch", "-q", "older"});
  ASSERT_TRUE(Switch({}, work.string(), "origin/main", true));
  EXPECT_EQ(GitInfo({}, work.string())->branch, "main");
  // HEAD at the local tip proves that the local branch was neither reset nor recreated from the
  // remote.
  EXPECT_EQ(git(work, {"rev-parse", "HEAD"}), local_tip);
}

TEST_F(Repos, HungGitIsKilledAtTheLimit) {
  auto pidfile = tmp.path() / "pid";
  auto start = std::chrono::steady_clock::now();
  // The stand-in starts a child that outlives a plain kill of git.
  GitStandIn hang("sh -c 'echo $$ > " + pidfile.string() + "; exec sleep 30'; true");
  // In the script, exec keeps the process id that was just written, so the pid file names the
  // sleeper itself. The trailing true keeps the outer shell waiting as its parent.
  auto r = RunGit({}, 300ms, work.string(), {"status"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded));
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  // Well below the 30 s sleep, so the call did not wait for the child to end by itself.
  EXPECT_LT(took, 3s);
  pid_t pid = 0;
  std::ifstream(pidfile) >> pid;
  ASSERT_GT(pid, 0);
  bool gone = false;
  // The child may need a moment to end after the kill: up to 100 tries with 20 ms pauses give it
  // about 2 s.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = morvalix::testing::process_ended(pid);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace morvalix::projects
