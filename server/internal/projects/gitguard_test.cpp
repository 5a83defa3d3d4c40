/*
 * Checks the git guard in two ways: NeutralisingEnv as a plain function from listing text to
 * environment entries, and RunGuardedGit by running git on real repositories in temporary folders.
 * The hostile fixture names marker programs throughout its configuration. A marker that is started
 * adds its name to a log, which the tests read back through ran(), so an empty list means that no
 * marker ran. One control test runs git without the guard and expects markers in the log, because
 * otherwise an empty log would prove nothing. HOME is shared by the whole process, so a test swaps
 * it before the guarded calls that should read the user's configuration.
 */
#include "server/internal/projects/gitguard.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "server/internal/projects/projects.h"
#include "server/internal/projects/hostile_repo.h"
#include "server/internal/projects/test_repo.h"

namespace morvalix::projects {
namespace {

using namespace std::chrono_literals;
using testing::git;
using testing::HostileRepo;
using testing::Unauthorized;
using testing::TempDir;
using testing::write_text;
namespace fsys = std::filesystem;

// Builds a listing in the NUL-separated form of "git config --list --show-scope -z": a scope, then
// the key and value joined by a newline. The NUL follows the last part too, so z({"local",
// "filter"}) is a complete entry whose key has no value.
std::string z(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    out += p;
    out += '\0';
  }
  return out;
}

// Works on text alone, so the cases need no repository. Scope decides what counts as the user's:
// global and system values are kept, while local, worktree and submodule ones are replaced.
TEST(NeutralisingEnv, RepositoryKeysTakeTheUsersValueOrAnInertOne) {
  struct Case {
    std::string name;
    std::string listing;
    std::vector<std::string> want;
  };
  // In the dotted-name case filter.x.y.clean is set by both sides and takes the user's "mine",
  // required becomes false and process becomes empty: three keys, so COUNT=3 with indexes 0 to 2.
  // A key named twice by the repository, like alias.st, gets one pair. For credential helpers the
  // order matters: an empty value makes git forget the helpers collected so far, so it has to come
  // before the user's own, which are then added again.
  const Case cases[] = {
      {"nothing named", z({"global", "user.name\nU", "local", "core.bare\nfalse"}), {}},
      {"the user's own drivers stay", z({"global", "filter.lfs.clean\ngit-lfs clean", "system", "merge.ours.driver\ntrue"}), {}},
      {"a filter with a dotted name, one key the user also has",
       z({"global", "filter.x.y.clean\nmine", "local", "filter.x.y.clean\nevil", "local", "filter.x.y.required\ntrue",
          "worktree", "filter.x.y.process\nevil"}),
       {"GIT_CONFIG_COUNT=3", "GIT_CONFIG_KEY_0=filter.x.y.clean", "GIT_CONFIG_VALUE_0=mine",
        "GIT_CONFIG_KEY_1=filter.x.y.required", "GIT_CONFIG_VALUE_1=false", "GIT_CONFIG_KEY_2=filter.x.y.process",
        "GIT_CONFIG_VALUE_2="}},
      {"merge driver, remote programs, alternates, trailers, aliases",
       z({"local", "merge.z=1.driver\nevil", "local", "remote.o.url\nx", "local", "remote.o.vcs\nevil", "local",
          "core.alternaterefscommand\nevil", "local", "trailer.t.cmd\nevil", "submodule", "alias.st\n!evil", "local",
          "alias.st\n!again"}),
       {"GIT_CONFIG_COUNT=5", "GIT_CONFIG_KEY_0=merge.z=1.driver",
        "GIT_CONFIG_VALUE_0=git merge-file --marker-size=%L %A %O %B", "GIT_CONFIG_KEY_1=remote.o.vcs",
        "GIT_CONFIG_VALUE_1=", "GIT_CONFIG_KEY_2=core.alternaterefscommand",
        "GIT_CONFIG_VALUE_2=f() { git --git-dir=\"$1\" for-each-ref --format=\"%(objectname)\"; }; f",
        "GIT_CONFIG_KEY_3=trailer.t.cmd", "GIT_CONFIG_VALUE_3=", "GIT_CONFIG_KEY_4=alias.st", "GIT_CONFIG_VALUE_4="}},
      {"diff programs have no inert value: only the user's replaces them",
       z({"local", "diff.external\nevil", "local", "diff.y.textconv\nevil", "global", "diff.y.textconv\nmine"}),
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=diff.y.textconv", "GIT_CONFIG_VALUE_0=mine"}},
      {"helpers reset, the user's follow in order",
       z({"system", "credential.https://a.helper\nsys", "global", "credential.helper\nmine", "local",
          "credential.helper\nevil", "local", "credential.https://b.helper\nevil"}),
       {"GIT_CONFIG_COUNT=3", "GIT_CONFIG_KEY_0=credential.helper", "GIT_CONFIG_VALUE_0=",
        "GIT_CONFIG_KEY_1=credential.https://a.helper", "GIT_CONFIG_VALUE_1=sys", "GIT_CONFIG_KEY_2=credential.helper",
        "GIT_CONFIG_VALUE_2=mine"}},
      {"ssh: the user's command as the variable, a repository's falls back to ssh",
       z({"global", "core.sshcommand\nssh -i k", "local", "core.sshcommand\nevil"}),
       {"GIT_SSH_COMMAND=ssh -i k", "GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=core.sshcommand",
        "GIT_CONFIG_VALUE_0=ssh -i k"}},
      {"a repository's protocol switch", z({"local", "protocol.fd.allow\nalways", "local", "protocol.https.allow\nnever"}),
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=protocol.fd.allow", "GIT_CONFIG_VALUE_0=never"}},
      {"a URL's cookie file and its saving: the plain keys are fixed, these outrank them",
       z({"local", "http.https://h/.cookiefile\n/home/u/.ssh/id", "local", "http.https://h/.savecookies\ntrue",
          "global", "http.https://me/.cookiefile\nmine", "local", "http.https://me/.cookiefile\nevil",
          "local", "http.cookiefile\n/etc/x"}),
       {"GIT_CONFIG_COUNT=3", "GIT_CONFIG_KEY_0=http.https://h/.cookiefile", "GIT_CONFIG_VALUE_0=",
        "GIT_CONFIG_KEY_1=http.https://h/.savecookies", "GIT_CONFIG_VALUE_1=false",
        "GIT_CONFIG_KEY_2=http.https://me/.cookiefile", "GIT_CONFIG_VALUE_2=mine"}},
      {"our own options and broken entries", z({"command", "alias.x\n!y", "local", "filter", "local"}), {}},
  };
  // The whole vector is compared, so a changed order or a shifted index fails as well as a wrong
  // value.
  for (const auto& c : cases) EXPECT_EQ(NeutralisingEnv(c.listing), c.want) << c.name;
}

// Sets HOME for the test's git commands and puts it back.
class Home {
 public:
  // The old value is copied into a string before setenv, since the pointer from getenv may not
  // outlive the change. Child processes that inherit this environment then read .gitconfig from
  // the given folder.
  explicit Home(const fsys::path& home) : old_(std::getenv("HOME") ? std::getenv("HOME") : "") {
    ::setenv("HOME", home.c_str(), 1);
  }
  ~Home() { ::setenv("HOME", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The hostile checkout (hostile_repo.h), with files whose content git has
// to read again: a filter would run on them.
class HostileCheckout : public ::testing::Test {
 protected:
  // Runs after the members below are built, so the checkout and its submodule already exist.
  // "bus\n" is as long as the committed "sub\n", so the size alone cannot show the change and git
  // has to compare content. c.txt stays untracked but matches the *.txt attributes.
  void SetUp() override {
    write_text(work / "a.txt", "one\nmine\n");
    write_text(work / "sm" / "f.txt", "bus\n");
    write_text(work / "c.txt", "new\n");
  }

  std::string marker(const std::string& name) { return repo.marker(name); }
  std::vector<std::string> ran() const { return repo.ran(); }

  // Runs one guarded command in `dir`, or in the checkout when `dir` is empty. A failure carries
  // stderr and then stdout in its message, because git prints merge conflicts on stdout and the
  // tests search for them there.
  Result<std::string> run(std::vector<std::string> args, const fsys::path& dir = {}) {
    ExecResult r = RunGuardedGit({}, 10s, GitCall{(dir.empty() ? work : dir).string(), std::move(args), {}});
    if (!r.status) return fail(r.status.error().wrap(r.err + r.out));
    return r.out;
  }

  // The tags stand for the configuration that defines the remote: l local, w worktree, i included
  // file. Joined with the six remote names they give 18 fetches, such as "sshw". Results are
  // dropped because several addresses cannot answer; what counts is whether a marker was logged.
  void fetch_everything() {
    for (const std::string tag : {"l", "w", "i"}) {
      for (const std::string r : {"x", "ssh", "git", "ext", "rewritten", "v"}) (void)run({"fetch", "--quiet", r + tag});
    }
  }

  // The order of these members matters: the repository is built under tmp's path, and the path
  // copies below are taken from the finished repository.
  TempDir tmp;
  HostileRepo repo{tmp.path(), tmp.path() / "work"};
  const fsys::path root = repo.root, work = repo.work, home = repo.home;
};

TEST_F(HostileCheckout, NothingTheRepositoryNamesEverRuns) {
  // Answers every request with 401, so a fetch from it makes git look for credentials.
  Unauthorized http;
  git(work, {"remote", "add", "web", http.url()});
  Home at(home);

  // The project dialog and the project list.
  auto info = GitInfo({}, work.string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->branch, "main");
  auto inspected = Inspect({}, work.string());
  ASSERT_TRUE(inspected) << inspected.error().message();
  ASSERT_TRUE(Branches({}, work.string(), true));
  fetch_everything();
  auto web = run({"fetch", "web"});
  ASSERT_FALSE(web);
  // This message shows that git got as far as needing a user name and that no configured helper or
  // prompt program supplied one.
  EXPECT_NE(web.error().message().find("could not read Username"), std::string::npos) << web.error().message();

  // A plan's tree, its commit and what the engine reads of it.
  const fsys::path tree = root / "tree";
  // The new worktree shares the checkout's configuration, so the same drivers and hooks are named
  // for the commands run in it.
  ASSERT_TRUE(run({"worktree", "add", "-q", "-b", "plan", tree.string(), "HEAD"}));
  write_text(tree / "a.txt", "one\nplan\n");
  write_text(tree / "d.p", "dee\n");
  ASSERT_TRUE(run({"add", "--all", "--", "."}, tree));
  // The identity is passed along because the home's .gitconfig is empty. The configuration also
  // turns commit.gpgSign on, and a marker exits with 1, so signing through one would fail this
  // commit.
  auto committed = run({"-c", "user.name=m", "-c", "user.email=m@e", "commit", "-q", "--allow-empty", "-m", "plan"}, tree);
  ASSERT_TRUE(committed) << committed.error().message();
  // The stored blob equals the written text byte for byte, so no clean filter altered it on the
  // way in.
  EXPECT_EQ(*run({"cat-file", "blob", "HEAD:d.p"}, tree), "dee\n");
  auto diff = run({"diff", "main", "HEAD"}, tree);
  ASSERT_TRUE(diff) << diff.error().message();
  // A marker prints nothing to stdout, so this line can only come from git's built-in text diff.
  EXPECT_NE(diff->find("+plan\n"), std::string::npos) << *diff;
  // log.showSignature is on and the tip of main carries a signature, so a plain log would start
  // the configured verifier here.
  ASSERT_TRUE(run({"log", "-1", "--format=%H"}));
  ASSERT_TRUE(run({"log", "-p", "-2"}));
  ASSERT_TRUE(run({"show", "HEAD"}));
  // plan is a direct child of main, so this merge has no conflict and exits with 0.
  ASSERT_TRUE(run({"merge-tree", "--write-tree", "main", "plan"}));
  ASSERT_TRUE(run({"diff", "--name-only", "main", "plan", "--"}));

  // A merge whose text merge the repository hands to its own driver: git's
  // own merge runs instead.
  ASSERT_TRUE(run({"reset", "-q", "--hard"}));
  // Both branches start from "one\n"; side added "side" and main now adds "main" at the same
  // place, so the text merge must conflict.
  write_text(work / "a.txt", "one\nmain\n");
  ASSERT_TRUE(run({"-c", "user.name=m", "-c", "user.email=m@e", "commit", "-q", "-a", "-m", "main a"}));
  auto merged = run({"-c", "user.name=m", "-c", "user.email=m@e", "merge", "--no-ff", "--no-edit", "side"});
  ASSERT_FALSE(merged);  // a.txt changed on both sides: git's own conflict, no driver
  EXPECT_NE(merged.error().message().find("CONFLICT (content): Merge conflict in a.txt"), std::string::npos)
      << merged.error().message();
  // Works only while a merge is in progress, so it also confirms that the merge stopped at the
  // conflict. It restores the tree that the switches below need.
  auto aborted = run({"merge", "--abort"});
  ASSERT_TRUE(aborted) << aborted.error().message();
  ASSERT_TRUE(run({"status", "--porcelain"}));
  ASSERT_TRUE(run({"read-tree", "-m", "HEAD"}));
  ASSERT_TRUE(run({"reset", "-q"}));
  // a.txt differs between the branches, so each switch rewrites it, which is when a smudge filter
  // and the post-checkout hook would run.
  ASSERT_TRUE(run({"switch", "-q", "side"}));
  ASSERT_TRUE(run({"switch", "-q", "main"}));

  // The repository views' writes: staging and unstaging by literal paths,
  // a push to each remote whose receive-pack the configuration names, and
  // a pull over one whose upload-pack it names (the histories are unrelated:
  // git refuses the merge itself).
  write_text(work / "e.txt", "ee\n");
  ASSERT_TRUE(run({"--literal-pathspecs", "add", "-A", "--", "e.txt"}));
  ASSERT_TRUE(run({"--literal-pathspecs", "restore", "--staged", "--", "e.txt"}));
  // Takes a.txt out of the index but leaves it on disk; the reset that follows puts the entry
  // back.
  ASSERT_TRUE(run({"--literal-pathspecs", "rm", "--cached", "-r", "-q", "--", "a.txt"}));
  ASSERT_TRUE(run({"reset", "-q"}));
  for (const std::string tag : {"l", "w", "i"}) {
    // The three remotes share one upstream repository, so each push creates a branch of its own
    // and none is a no-op.
    auto pushed = run({"push", "-q", "x" + tag, "HEAD:refs/heads/pushed-" + tag});
    EXPECT_TRUE(pushed) << pushed.error().message();
  }
  EXPECT_FALSE(run({"pull", "--ff-only", "-q", "xl", "main"}));
  // A bare remote on a local path whose hooks and alternates command would
  // run on the other side; also reached through a rewritten address.
  auto hooked = run({"push", "-q", "hooked", "HEAD:refs/heads/pushed"});
  EXPECT_TRUE(hooked) << hooked.error().message();
  ASSERT_TRUE(run({"fetch", "-q", "hooked"}));
  // The configured address is https, but pushInsteadOf turns it into the local bare repository for
  // pushes only. Judging the remote by its plain url would miss that the push ends in a local
  // receive-pack with hooks.
  git(work, {"remote", "add", "disguised", "https://example.invalid/hooked.git"});
  git(work, {"config", "url." + (root / "hooked.git").string() + ".pushInsteadOf", "https://example.invalid/hooked.git"});
  auto disguised = run({"push", "-q", "disguised", "HEAD:refs/heads/again"});
  EXPECT_TRUE(disguised) << disguised.error().message();
  // Proves that the push arrived in hooked.git; without this, a push that went nowhere would also
  // leave the log empty.
  EXPECT_EQ(HostileRepo::trimmed(git(root / "hooked.git", {"rev-parse", "again"})),
            HostileRepo::trimmed(*run({"rev-parse", "HEAD"})));
  ASSERT_TRUE(run({"diff-tree", "--no-commit-id", "-r", "--root", "-z", "--numstat", "HEAD"}));

  // Grants access this time, so the fetch succeeds and the answer's cookie reaches git, which
  // would save it where savecookies is on.
  Unauthorized open(true);
  git(work, {"remote", "add", "open", open.url()});
  auto opened = run({"fetch", "open"});
  EXPECT_TRUE(opened) << opened.error().message();
  // Has to come before the user's own markers are configured below: the log only grows, and it
  // must be empty here for the final list to hold nothing but theirs.
  EXPECT_EQ(ran(), std::vector<std::string>{});
  // No cookie file was written over, by the fetches over HTTP either.
  for (const auto& [name, content] : repo.jars()) EXPECT_EQ(content, "precious\n") << name;
  // Guards the loop above against passing on no files. Each of the four tags l, w, i and s gets
  // its own jar per cookie key, so 8 means two keys times four tags.
  EXPECT_EQ(repo.jars().size(), 8u);

  // The user's own helper and ssh command still serve their fetches.
  write_text(home / ".gitconfig", "[credential]\n\thelper = " + marker("user:credential.helper") +
                                      "\n[core]\n\tsshCommand = " + marker("user:core.sshCommand") + "\n");
  (void)run({"fetch", "web"});
  (void)run({"fetch", "sshl"});
  // The fetch from web asks for credentials and the one from sshl needs ssh, so each starts one
  // marker. Both markers exit with 1, so the fetches' own results say nothing. ran() sorts by
  // name, which puts core before credential.
  EXPECT_EQ(ran(), (std::vector<std::string>{"user:core.sshCommand", "user:credential.helper"}));
}

TEST_F(HostileCheckout, IsAsHostileAsItLooks) {
  // git run plainly starts the repository's programs: the markers work.
  Home at(home);
  // Starts git directly with the test's environment, including the swapped HOME, and ignores the
  // exit status, since a marker that runs usually makes the command fail.
  auto plain = [&](std::vector<std::string> args) {
    ExecRequest req{"git", {"-C", work.string()}, current_environment()};
    req.args.insert(req.args.end(), args.begin(), args.end());
    (void)run_program({}, 10s, req);
  };
  plain({"log", "-1", "--format=%H"});
  plain({"fetch", "-q", "extl"});
  plain({"fetch", "-q", "xl"});
  plain({"push", "-q", "xl", "HEAD:refs/heads/plain"});
  // The -c options disable the checkout's own hooks and alternates command, on the near side only.
  // The "remote:" markers expected below therefore come from hooked.git's own configuration.
  plain({"-c", "core.hooksPath=/dev/null", "-c", "core.alternateRefsCommand=", "push", "-q", "hooked",
         "HEAD:refs/heads/plain"});
  Unauthorized http(true);
  git(work, {"remote", "add", "open", http.url()});
  plain({"fetch", "-q", "open"});
  const auto got = ran();
  for (const std::string want : {".program", ":protocol.<x>.allow", ":remote.<x>.uploadpack", ":remote.<x>.receivepack",
                                 "remote:core.hooksPath", "remote:core.alternateRefsCommand"}) {
    // Only the ending is compared, because the marker's name starts with the tag of whichever
    // configuration file won.
    EXPECT_TRUE(std::ranges::any_of(got, [&](const std::string& g) { return g.ends_with(want); })) << want;
  }
  // One overwritten jar is enough: it shows that the cookie answer can really destroy a file the
  // configuration names.
  EXPECT_TRUE(std::ranges::any_of(repo.jars(), [](const auto& jar) { return jar.second != "precious\n"; }));
}

// Every file under `dir`, with its content.
std::map<std::string, std::string> files_under(const fsys::path& dir) {
  // Serves as a snapshot taken before and after a command. Comparing two maps finds added, removed
  // and changed files, but not changed times or modes.
  std::map<std::string, std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    out[e.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

TEST(GuardedGit, AWorkTreeOrGitFolderOutsideTheCheckoutIsRefused) {
  TempDir tmp;
  const fsys::path outside = tmp.path() / "outside";
  git(tmp.path(), {"init", "-q", "-b", "main", "work"});
  const fsys::path work = tmp.path() / "work";
  write_text(work / "a.txt", "a\n");
  git(work, {"add", "a.txt"});
  git(work, {"commit", "-q", "-m", "one"});
  git(work, {"branch", "side"});
  // Other repositories for the .git files to point at.
  git(tmp.path(), {"init", "-q", "-b", "main", "other"});
  git(tmp.path() / "other", {"commit", "-q", "--allow-empty", "-m", "o"});
  git(work, {"worktree", "add", "-q", (tmp.path() / "linked").string(), "side"});
  git(tmp.path(), {"init", "-q", "-b", "main", "sub"});
  git(tmp.path() / "sub", {"commit", "-q", "--allow-empty", "-m", "s"});
  // git refuses local paths for submodule clones by default, hence the protocol option. The
  // submodule's git folder ends up inside the checkout's .git, which is why the guard must tell it
  // apart from a foreign one.
  git(work, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", (tmp.path() / "sub").string(), "sm"});
  // Has the same name as the tracked a.txt on purpose: a hard reset with core.worktree set to this
  // folder would replace "keep" with "a".
  write_text(outside / "a.txt", "keep\n");

  struct Case {
    std::string name;
    // Changes the repositories just before the case's commands; the change stays in place for
    // later cases.
    std::function<void()> make;
    fsys::path folder;
    bool refused;
  };
  const fsys::path copy = tmp.path() / "copy";
  // The order matters, since each case builds on the state left by the one before: core.worktree
  // stays set until the linked worktree case unsets it. A relative value counts from the git
  // folder, so from work/.git ".." is the checkout itself and "../.." is the folder above it.
  const Case cases[] = {
      {"a plain checkout", [] {}, work, false},
      {"core.worktree naming the checkout itself", [&] { git(work, {"config", "core.worktree", work.string()}); }, work,
       false},
      {"core.worktree naming it relative to the git folder", [&] { git(work, {"config", "core.worktree", ".."}); },
       work, false},
      {"core.worktree outside", [&] { git(work, {"config", "core.worktree", outside.string()}); }, work, true},
      {"core.worktree above the checkout", [&] { git(work, {"config", "core.worktree", "../.."}); }, work, true},
      {"a linked worktree of the checkout", [&] { git(work, {"config", "--unset", "core.worktree"}); },
       tmp.path() / "linked", false},
      {"a submodule", [] {}, work / "sm", false},
      {"a .git file naming another repository",
       [&] {
         fsys::create_directories(copy);
         // The folder holds nothing but this file, and the next case overwrites it with a path
         // into the checkout's worktree records. That record is real but belongs to "linked", not
         // to this folder.
         write_text(copy / ".git", "gitdir: " + (tmp.path() / "other" / ".git").string() + "\n");
       },
       copy, true},
      {"a .git file naming another's linked worktree folder",
       [&] { write_text(copy / ".git", "gitdir: ../work/.git/worktrees/linked\n"); }, copy, true},
  };
  for (const auto& c : cases) {
    c.make();
    // Taken after make(), so that a difference can only come from the guarded commands.
    const auto before = files_under(outside);
    const auto before_other = files_under(tmp.path() / "other" / ".git");
    // A read, a branch change and a write to the files. The case's index names the branch, x-0,
    // x-1 and so on, because several cases share one repository and "switch -c" fails on a name
    // that exists.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"status", "--porcelain"}, {"switch", "-q", "-c", "x-" + std::to_string(&c - cases)}, {"reset", "-q", "--hard"}}) {
      ExecResult r = RunGuardedGit({}, 10s, GitCall{c.folder.string(), args, {}});
      if (c.refused) {
        ASSERT_FALSE(r.status) << c.name << ": " << args[0];
        // Checks the kind of error too, so that git failing for some other reason does not pass as
        // a refusal.
        EXPECT_TRUE(r.status.error().is(ErrOutsideTree)) << c.name << ": " << r.status.error().message();
      } else {
        EXPECT_TRUE(r.status) << c.name << ": " << args[0] << ": " << r.err;
      }
    }
    EXPECT_EQ(files_under(outside), before) << c.name;
    EXPECT_EQ(files_under(tmp.path() / "other" / ".git"), before_other) << c.name;
  }
  // The server's own calls name the trees themselves.
  EXPECT_TRUE(RunGuardedGit({}, 10s,
                            GitCall{copy.string(),
                                    {"--git-dir=" + (work / ".git").string(), "--work-tree=" + work.string(), "status"},
                                    {}})
                  .status);
}

TEST(GuardedGit, OnlyTheServersSubcommands) {
  TempDir tmp;
  git(tmp.path(), {"init", "-q"});
  // The alias is valid for plain git, so the refusal of "st" below comes from the guard.
  git(tmp.path(), {"config", "alias.st", "status"});
  // Covers an alias, a real command outside the list, a transport helper, leading options that are
  // not accepted even before "status", an option with no command after it, and no arguments at
  // all.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"st"}, {"gc"}, {"remote-https", "x"}, {"--exec-path=/tmp", "status"}, {"-C", "/", "status"}, {"-c", "a=b"}, {}}) {
    ExecResult r = RunGuardedGit({}, 3s, GitCall{tmp.str(), args, {}});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "git subcommand not allowed");
  }
  // These leading options are accepted, alone or combined, as long as an allowed subcommand
  // follows them.
  EXPECT_TRUE(RunGuardedGit({}, 3s, GitCall{tmp.str(), {"-c", "a.b=c", "--git-dir=" + (tmp.path() / ".git").string(), "status"}, {}}).status);
  EXPECT_TRUE(RunGuardedGit({}, 3s, GitCall{tmp.str(), {"--no-optional-locks", "-c", "a.b=c", "status"}, {}}).status);
  EXPECT_TRUE(RunGuardedGit({}, 3s, GitCall{tmp.str(), {"--literal-pathspecs", "status"}, {}}).status);
}

TEST(GuardedGit, OutputBound) {
  TempDir tmp;
  git(tmp.path(), {"init", "-q"});
  // The names have 23 to 25 characters and each is listed with a closing NUL: 4400 for the common
  // part, 490 digits and 200 NULs make 5090 bytes.
  for (int i = 0; i < 200; ++i) write_text(tmp.path() / ("file-with-a-long-name-" + std::to_string(i)), "x\n");
  git(tmp.path(), {"add", "."});
  ExecResult whole = RunGuardedGit({}, 10s, GitCall{tmp.str(), {"ls-files", "-z"}, {}});
  ASSERT_TRUE(whole.status) << whole.err;
  // The bound is inclusive: output of exactly the maximum size still succeeds and comes back
  // whole.
  ExecResult at = RunGuardedGit({}, 10s, GitCall{tmp.str(), {"ls-files", "-z"}, {}, whole.out.size(), PastMax::fail});
  ASSERT_TRUE(at.status) << at.err;
  EXPECT_EQ(at.out, whole.out);
  // One byte less must fail, and the caller gets no partial output that could be mistaken for a
  // complete list.
  ExecResult over = RunGuardedGit({}, 10s, GitCall{tmp.str(), {"ls-files", "-z"}, {}, whole.out.size() - 1, PastMax::fail});
  ASSERT_FALSE(over.status);
  EXPECT_TRUE(over.status.error().is(ErrOutputLimit));
  EXPECT_TRUE(over.out.empty());
}

TEST(GuardedGit, TheUsersOwnConfigurationStillApplies) {
  // A global filter of the user's (as git-lfs installs one) keeps working,
  // also where the repository names the same driver.
  TempDir tmp;
  const fsys::path work = tmp.path() / "work", home = tmp.path() / "home";
  git(tmp.path(), {"init", "-q", "work"});
  fsys::create_directories(home);
  write_text(home / ".gitconfig", "[filter \"up\"]\n\tclean = tr a-z A-Z\n");
  // The repository's version of the driver would create the file "ran" and print nothing, so
  // running it would show both in that file and in an empty blob.
  git(work, {"config", "filter.up.clean", "touch " + (tmp.path() / "ran").string()});
  write_text(work / ".gitattributes", "*.up filter=up\n");
  write_text(work / "c.up", "quiet\n");
  Home at(home);
  ExecResult added = RunGuardedGit({}, 10s, GitCall{work.string(), {"add", "c.up"}, {}});
  // ":c.up" reads the blob from the index, which holds what the clean filter produced and not the
  // text on disk.
  ExecResult blob = RunGuardedGit({}, 10s, GitCall{work.string(), {"cat-file", "-p", ":c.up"}, {}});
  ASSERT_TRUE(added.status) << added.err;
  ASSERT_TRUE(blob.status) << blob.err;
  EXPECT_EQ(blob.out, "QUIET\n");
  EXPECT_FALSE(fsys::exists(tmp.path() / "ran"));
}

TEST(GuardedGit, FailuresAndTheDeadline) {
  TempDir tmp;
  ExecResult empty = RunGuardedGit({}, 3s, GitCall{"", {"status"}, {}});
  EXPECT_FALSE(empty.status);
  // A folder that is not there fails at the listing, like the command would.
  ExecResult missing = RunGuardedGit({}, 3s, GitCall{(tmp.path() / "gone").string(), {"status"}, {}});
  ASSERT_FALSE(missing.status);
  EXPECT_NE(missing.err.find("cannot change to"), std::string::npos) << missing.err;
  // With no time at all the call must report the deadline. The folder is not a repository, so
  // checking the kind of error tells this apart from git's own failure.
  ExecResult late = RunGuardedGit({}, 0s, GitCall{tmp.str(), {"status"}, {}});
  ASSERT_FALSE(late.status);
  EXPECT_TRUE(late.status.error().is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace morvalix::projects
