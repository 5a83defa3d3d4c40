/*
 * Runs git under a time limit and holds the path and file checks that worktree handling rests on.
 * Commands go through git(), which hands them to the guarded runner and turns a failure into an
 * error carrying the exit status and output. WorkGit adds a check that a recorded tree still
 * matches its git folder and branch. The path helpers work on text alone and mostly expect cleaned
 * input; SafePath adds the look at the disk that finds symbolic links.
 */
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "common/fs/fs.h"
#include "common/text/text.h"
#include "server/internal/projects/exec.h"
#include "server/internal/projects/gitguard.h"
#include "server/internal/work/gitops/gitops.h"
#include "server/internal/work/gitops/internal.h"

namespace morvalix::work::gitops {
namespace {

// Small files only: a tree's ".git" and a HEAD hold one line.
constexpr off_t kPlainFileLimit = 1 << 20;

// The path must exist. Links are resolved, so two spellings of one folder give the same string and
// can be compared as a key.
Result<std::string> resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return fail(errno_error("resolve " + path, errno));
  return std::string(buf);
}

}  // namespace

// Turns the end of a context into a stop request for the process runner. The thread polls its own
// copy of the context.
ContextStop::ContextStop(const Context& ctx)
    : watcher_([this, ctx](std::stop_token done) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        while (!done.stop_requested()) {
          if (ctx.done()) {
            source_.request_stop();
            return;
          }
          // The predicate is never true, so the wait ends after kPoll or at once when done is
          // stopped. Destruction need not sit out a whole interval.
          cv.wait_for(lock, done, kPoll, [] { return false; });
        }
      }) {}

ContextStop::~ContextStop() = default;

// Works on text alone and does not follow links: "/a//b/../c/" becomes "/a/c", and "a/.." becomes
// ".".
std::string clean_path(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A ".." cancels the element before it. With nothing to cancel it is kept in a relative
      // path, as in "../a", and dropped at the root, so "/../a" is "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  std::string s = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  if (s.empty()) return ".";
  return s;
}

// Expects a cleaned path; "/a/" would give "/a". Both "/" and "." return themselves, which is what
// ends the loop in SafePath.
std::string dir_of(const std::string& cleaned) {
  auto slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

std::string base_of(const std::string& cleaned) {
  auto slash = cleaned.rfind('/');
  if (slash == std::string::npos || cleaned == "/") return cleaned;
  return cleaned.substr(slash + 1);
}

std::string join_path(const std::string& a, const std::string& b) {
  // An empty first part must not add a slash, or a relative b would become absolute. Otherwise b
  // always lands below a, even when it starts with a slash.
  if (a.empty()) return clean_path(b);
  return clean_path(a + "/" + b);
}

bool local_path(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  // Cleaning first exposes hidden climbs: "a/../../b" becomes "../b" and is refused.
  std::string c = clean_path(p);
  return c != ".." && !c.starts_with("../");
}

bool component(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.front() != '/' && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos;
}

std::vector<std::string> nulPaths(std::string_view output) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= output.size()) {
    std::size_t j = output.find('\0', i);
    if (j == std::string_view::npos) j = output.size();
    // Empty fields are dropped, so the closing NUL adds no entry: "a", NUL, "b", NUL gives two
    // paths.
    if (j > i) out.emplace_back(output.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

Result<std::string> read_plain_file(const std::string& path) {
  // O_NOFOLLOW refuses a link as the last element, and O_NONBLOCK keeps the open from hanging on a
  // FIFO. The type and size are then read from the open descriptor, so they belong to the very
  // file that is read.
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(errno_error("open " + path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return fail(errno_error("read " + path, EISDIR));
  if (!S_ISREG(st.st_mode) || st.st_size > kPlainFileLimit) return fail(Error("read " + path + ": not a small regular file"));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow after the fstat, so the limit is checked again on what was really read.
    if (out.size() > static_cast<std::size_t>(kPlainFileLimit)) return fail(Error("read " + path + ": too large"));
  }
  return out;
}

Result<bool> lexists(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a dangling link counts as existing. Errors other than ENOENT
  // are passed on, not taken as "absent".
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(errno_error("lstat " + path, errno));
}

Result<TempFolder> TempFolder::make(const std::string& parent, const std::string& prefix) {
  std::string tmpl = join_path(parent, prefix + "XXXXXX");
  // mkdtemp writes the chosen name over the X's, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(errno_error("create temporary folder in " + parent, errno));
  return TempFolder(std::move(tmpl));
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool exited_with(const Error& err, int status) {
  const auto* f = err.detail<GitFailure>();
  // The status is set only for a process that exited by itself, so a canceled or timed out command
  // matches no status.
  return f != nullptr && f->exit_status && *f->exit_status == status;
}

Result<std::string> git(const Context& ctx, const std::string& dir, const ExtraEnv& extra,
                        const std::vector<std::string>& args) {
  if (args.empty()) return fail(Error("git: no arguments"));
  const std::string& first = args.front();
  // "-C" with an empty value keeps git in the server's own working folder.
  if (dir.empty()) return fail(Error(fmt::format("git {}: empty folder", first)));
  if (auto e = ctx.err()) return fail(e->wrap("git " + first));

  std::chrono::nanoseconds limit = kGitLimit;
  // The shorter of git's own limit and the time left in the context applies.
  if (auto d = ctx.deadline()) limit = std::min(limit, std::chrono::duration_cast<std::chrono::nanoseconds>(*d - Context::Clock::now()));

  // The user's checkout and its worktrees: the shared guarded runner keeps
  // every command their own configuration names from running.
  projects::ExecResult r;
  {
    // The watcher lives only as long as this block, that is, while the command runs.
    ContextStop stop(ctx);
    r = projects::RunGuardedGit(stop.token(), limit, projects::GitCall{dir, args, extra});
  }
  if (r.status) {
    std::string out = std::move(r.out);
    // One newline at most is removed; NUL-separated output passes through unchanged.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  Error cause = r.status.error();
  if (cause.is(ErrCanceled) || cause.is(ErrDeadlineExceeded)) {
    // The watcher stops the process for a passed deadline too; say which it was.
    if (auto e = ctx.err()) cause = *e;
  }
  auto detail = std::make_shared<GitFailure>();
  if (cause.message().starts_with("exit status ")) detail->exit_status = cause.code();
  detail->out = std::move(r.out);
  detail->err = std::move(r.err);
  std::string shown(text::trim_space(detail->output()));
  return fail(cause.with_message(fmt::format("git {}: {}: {}", first, cause.message(), shown)).with_detail(detail));
}

Result<std::string> Git(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
  return git(ctx, dir, {}, args);
}

Result<void> SafePath(const std::string& root, const std::string& target) {
  const std::string r = clean_path(root);
  const std::string t = clean_path(target);
  bool inside = false;
  if (t == r) {
    inside = true;
  } else if ((r.front() == '/') != (t.front() == '/')) {
    inside = false;
  } else if (r == "/") {
    inside = true;
  } else if (r == ".") {
    inside = local_path(t);
  } else {
    // The added slash stops a sibling from matching: with root /t/a, the target /t/ab is outside.
    inside = t.starts_with(r + "/");
  }
  if (!inside) return fail(ErrUnsafeWorktreePath);

  // Every ancestor counts, also those above root: a link anywhere on the way
  // would let a later removal or write land somewhere else.
  std::string p = t;
  for (;;) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
      // Missing elements are fine, because the path of a new tree does not exist yet.
      if (errno != ENOENT) return fail(errno_error("lstat " + p, errno));
    } else if (S_ISLNK(st.st_mode)) {
      return fail(ErrSymlinkWorktreePath);
    }
    std::string parent = dir_of(p);
    if (parent == p) break;
    p = std::move(parent);
  }
  return {};
}

Result<std::string> workPath(const std::string& root, const std::string& project, const std::string& tree_name) {
  if (!root.starts_with("/") || !component(project) || !component(tree_name)) return fail(ErrUnsafeWorktreePath);
  std::string path = join_path(join_path(root, project), tree_name);
  // The first check keeps mkdir_all from creating folders through a link; the second looks again
  // once the folders exist. Only the parent is created, and the tree's own folder is left to the
  // caller.
  if (auto ok = SafePath(root, path); !ok) return fail(ok.error());
  if (auto made = fs::mkdir_all(dir_of(path), 0700); !made) return fail(made.error());
  if (auto ok = SafePath(root, path); !ok) return fail(ok.error());
  return path;
}

// Runs git in a recorded tree only while the disk still agrees with the record: ".git" must name
// the recorded git folder, and HEAD there must name the recorded branch.
Result<std::string> WorkGit(const Context& ctx, const store::PlanWork& work, const std::vector<std::string>& args) {
  // A record without absolute paths would address the server's own folder.
  if (!work.worktree.starts_with("/") || !work.git_dir.starts_with("/")) return fail(ErrUnsafeWorktreePath);
  const std::string dot_git = join_path(work.worktree, ".git");
  if (auto ok = SafePath(work.worktree, dot_git); !ok) return fail(ok.error());
  auto link = read_plain_file(dot_git);
  if (!link) return fail(link.error());
  if (text::trim_space(*link) != "gitdir: " + work.git_dir) return fail(ErrWorktreeMetadataChanged);
  auto head = read_plain_file(join_path(work.git_dir, "HEAD"));
  if (!head) return fail(head.error());
  // A detached HEAD holds a commit id in place of a "ref:" line, so it is refused as well.
  if (work.branch.empty() || text::trim_space(*head) != "ref: refs/heads/" + work.branch) return fail(ErrWorktreeBranchChanged);
  // Naming both folders makes git use the ones just checked and not search for them. These options
  // must come before the subcommand in args.
  std::vector<std::string> full = {"--git-dir=" + work.git_dir, "--work-tree=" + work.worktree};
  full.insert(full.end(), args.begin(), args.end());
  return git(ctx, work.worktree, {}, full);
}

Result<std::string> RepoKey(const Context& ctx, const store::PlanWork& work) {
  auto out = WorkGit(ctx, work, {"rev-parse", "--git-common-dir"});
  if (!out) return fail(out.error());
  std::string dir = *out;
  // git may answer relative to the folder it ran in, which was the worktree.
  if (!dir.starts_with("/")) dir = join_path(work.worktree, dir);
  return resolve(dir);
}

// Resolved in the same way as RepoKey, so a checkout and a tree made from it give equal keys.
Result<std::string> SourceRepoKey(const Context& ctx, const std::string& checkout) {
  auto out = git(ctx, checkout, {}, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!out) return fail(out.error());
  return resolve(*out);
}

Result<std::string> sourceBranch(const Context& ctx, const std::string& checkout) {
  auto out = git(ctx, checkout, {}, {"symbolic-ref", "--quiet", "--short", "HEAD"});
  if (out) return *out;
  // With "--quiet", status 1 means a detached HEAD, which is reported as an empty branch name.
  // Other failures stay errors.
  if (exited_with(out.error(), 1)) return std::string();
  return fail(out.error());
}

}  // namespace morvalix::work::gitops
