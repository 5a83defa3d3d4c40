/*
 * Answers questions about a checkout and switches its branch by running git and reading its
 * output. The RunGit overloads all end in run_git, which hands the call to RunGuardedGit and turns
 * a failed run into an error that names the subcommand. GitInfo, Head and ExistsAt fold failures
 * into an empty or false answer, while Branches and Switch return errors. Switch checks the wanted
 * name against a fresh list from Branches before git sees it.
 */
#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "common/text/text.h"
#include "server/internal/projects/gitguard.h"
#include "server/internal/projects/projects.h"

namespace morvalix::projects {
namespace {

std::string trim(std::string_view s) { return std::string(text::trim_space(s)); }

// Splits at runs of white space; space at the start or end gives no empty field, so "  a  b "
// becomes "a" and "b".
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Accepts 4 to 64 hex digits, so shortened ids pass too. "HEAD" has an allowed length but fails at
// its first letter.
bool is_object_id(std::string_view s) {
  if (s.size() < 4 || s.size() > 64) return false;
  return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

bool contains(const std::vector<std::string>& v, const std::string& s) { return std::ranges::find(v, s) != v.end(); }

}  // namespace

Result<std::string> RunGit(std::stop_token stop, std::chrono::nanoseconds limit, const std::string& folder,
                           const std::vector<std::string>& args) {
  return RunGit(std::move(stop), limit, folder, args, nullptr);
}

namespace {

// partial is filled on failures other than a timeout or a cancel. cut is set after each run,
// whatever its outcome, but an empty folder returns before either is touched.
Result<std::string> run_git(std::stop_token stop, std::chrono::nanoseconds limit, const std::string& folder,
                            const std::vector<std::string>& args, std::string* partial, std::size_t max_out,
                            bool* cut) {
  const std::string sub = args.empty() ? std::string() : args.front();
  // "-C" with an empty value keeps the current folder: git would look at the
  // server's own working folder instead of failing.
  if (folder.empty()) return fail(fmt::format("git {}: empty folder", sub));
  ExecResult r = RunGuardedGit(stop, limit, GitCall{folder, args, {}, max_out});
  if (cut != nullptr) *cut = r.out_cut;
  if (r.status) return std::move(r.out);
  const Error& cause = r.status.error();
  // Passed on without the git prefix, so callers see the plain cause.
  if (cause.is(ErrDeadlineExceeded) || cause.is(ErrCanceled)) return fail(cause);
  if (partial != nullptr) *partial = std::move(r.out);
  return fail(cause.with_message(fmt::format("git {}: {}: {}", sub, cause.message(), trim(r.err))));
}

}  // namespace

Result<std::string> RunGit(std::stop_token stop, std::chrono::nanoseconds limit, const std::string& folder,
                           const std::vector<std::string>& args, std::string* partial) {
  return run_git(std::move(stop), limit, folder, args, partial, 0, nullptr);
}

Result<std::string> RunGit(std::stop_token stop, std::chrono::nanoseconds limit, const std::string& folder,
                           const std::vector<std::string>& args, std::size_t max_out, bool* cut) {
  return run_git(std::move(stop), limit, folder, args, nullptr, max_out, cut);
}

std::optional<Git> GitInfo(std::stop_token stop, const std::string& folder) {
  auto branch = RunGit(stop, kGitReadLimit, folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!branch) return std::nullopt;
  auto status = RunGit(stop, kGitReadLimit, folder, {"status", "--porcelain"});
  if (!status) return std::nullopt;
  std::string_view s = *status;
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  Git g;
  g.branch = trim(*branch);
  // Without the trailing newline, n lines hold n - 1 newlines: two changed files leave one
  // newline, and 1 + 1 gives 2.
  g.dirty = s.empty() ? 0 : static_cast<std::int64_t>(std::ranges::count(s, '\n')) + 1;
  return g;
}

std::optional<std::string> Head(std::stop_token stop, const std::string& folder) {
  // The suffix makes git resolve HEAD to a commit, so a repository without one fails here and
  // gives no value.
  auto out = RunGit(stop, kGitReadLimit, folder, {"rev-parse", "--verify", "HEAD^{commit}"});
  if (!out) return std::nullopt;
  return trim(*out);
}

bool ExistsAt(std::stop_token stop, const std::string& folder, const std::string& commit, const std::string& path) {
  // The commit comes from stored records; only an object id may lead the
  // argument, so it can never be read as an option or a revision expression.
  if (!is_object_id(commit)) return false;
  // "./" makes git look the path up from folder, not from the top of the repository. A timeout
  // counts as absent, like any other failure.
  return RunGit(stop, kGitReadLimit, folder, {"cat-file", "-e", "--end-of-options", commit + ":./" + path}).has_value();
}

Result<BranchList> Branches(std::stop_token stop, const std::string& folder, bool fetch) {
  // A failed fetch is ignored: the list then shows the remote branches known from before.
  if (fetch) (void)RunGit(stop, kGitFetchLimit, folder, {"fetch", "--prune", "--quiet"});
  auto head = RunGit(stop, kGitReadLimit, folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head) return fail(head.error());
  auto refs = RunGit(stop, kGitReadLimit, folder,
                     {"for-each-ref", "--sort=-committerdate", "--format=%(refname)", "refs/heads", "refs/remotes"});
  if (!refs) return fail(refs.error());
  BranchList out;
  out.current = trim(*head);
  for (auto& name : fields(*refs)) {
    if (name.starts_with("refs/heads/")) {
      // 11 is the length of "refs/heads/", and 13 below that of "refs/remotes/":
      // "refs/remotes/origin/main" becomes "origin/main".
      out.local.push_back(name.substr(11));
    } else if (name.starts_with("refs/remotes/")) {
      if (name.ends_with("/HEAD")) continue;
      out.remote.push_back(name.substr(13));
    }
  }
  return out;
}

Result<void> Switch(std::stop_token stop, const std::string& folder, const std::string& branch, bool remote) {
  auto list = Branches(stop, folder, false);
  if (!list) return fail(list.error());
  if (branch.starts_with("-") || !contains(remote ? list->remote : list->local, branch)) return fail(ErrUnknownBranch);
  std::vector<std::string> args;
  if (!remote) {
    args = {"switch", "--end-of-options", branch};
  } else {
    // Cuts the remote's name off at the first slash: "origin/feature/x" gives "feature/x".
    auto slash = branch.find('/');
    std::string local = slash == std::string::npos ? branch : branch.substr(slash + 1);
    // --track creates a local branch and would fail on a name already taken, so an existing one is
    // switched to as it stands.
    if (contains(list->local, local)) {
      args = {"switch", "--end-of-options", local};
    } else {
      args = {"switch", "--track", "--end-of-options", branch};
    }
  }
  auto r = RunGit(stop, kGitSwitchLimit, folder, args);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace morvalix::projects
