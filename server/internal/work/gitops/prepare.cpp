#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs/fs.h"
#include "common/log/log.h"
#include "server/internal/commitmsg/message.h"
#include "server/internal/work/gitops/gitops.h"
#include "server/internal/work/gitops/internal.h"
#include "server/internal/work/secrets/secrets.h"

namespace morvalix::work::gitops {
namespace {

// The author of a project's first commit; apart from the task commits'
// identity so the two can be told apart in the history.
constexpr std::string_view kPrepareEmail = "project@morvalix.invalid";

// Writes the default ignore file unless the project has one; an existing
// file (or a link in its place) is never touched.
Result<void> write_default_gitignore(const std::string& folder) {
  const std::string path = join_path(folder, ".gitignore");
  fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) {
    if (errno == EEXIST) return {};
    return fail(errno_error("create " + path, errno));
  }
  std::optional<Error> failed;
  std::string_view data = kDefaultGitignore;
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = errno_error("write " + path, errno);
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0) {
    Error closed = errno_error("close " + path, errno);
    failed = failed ? Error::join(*failed, closed) : closed;
  }
  if (failed) return fail(*failed);
  return {};
}

// Files that hold secrets by their name alone. A project's first commit
// takes in whatever the folder holds, and the commit then travels into
// every plan tree and every agent's reach; these stay on disk, untracked.
constexpr std::string_view kSecretNames[] = {".envrc",  ".netrc",  ".npmrc",  ".pypirc",  ".git-credentials",
                                             "id_rsa",  "id_dsa",  "id_ecdsa", "id_ed25519"};
constexpr std::string_view kSecretSuffixes[] = {".pem", ".key", ".p12", ".pfx"};

}  // namespace

bool secretFile(std::string_view path) {
  if (secrets::envFile(path)) return true;
  const std::string_view base = path.substr(path.rfind('/') + 1);
  if (std::ranges::find(kSecretNames, base) != std::end(kSecretNames)) return true;
  return std::ranges::any_of(kSecretSuffixes, [&](std::string_view s) { return base.ends_with(s); });
}

namespace {

// Takes the secret files back out of the index after "add --all".
Result<void> unstage_secrets(const Context& ctx, const std::string& folder) {
  auto staged = git(ctx, folder, {}, {"ls-files", "-z", "--cached"});
  if (!staged) return fail(staged.error());
  std::vector<std::string> left_out;
  for (auto& p : nulPaths(*staged)) {
    if (secretFile(p)) left_out.push_back(std::move(p));
  }
  if (left_out.empty()) return {};
  // update-index takes paths as they are, never as patterns.
  std::vector<std::string> args = {"update-index", "--force-remove", "--"};
  args.insert(args.end(), left_out.begin(), left_out.end());
  if (auto removed = git(ctx, folder, {}, args); !removed) return fail(removed.error());
  std::string names;
  for (const auto& p : left_out) names += (names.empty() ? "" : ",") + p;
  log::info("prepare left out", {{"folder", folder}, {"paths", names}});
  return {};
}

}  // namespace

Result<Prepared> Prepare(const Context& ctx, const std::string& folder, const std::string& message) {
  if (auto head = git(ctx, folder, {}, {"rev-parse", "--verify", "HEAD^{commit}"})) return Prepared{*head, false};

  if (auto dir = git(ctx, folder, {}, {"rev-parse", "--git-dir"}); !dir) {
    // A ".git" that git cannot read is not ours to replace.
    auto there = lexists(join_path(folder, ".git"));
    if (!there || *there) return fail(dir.error());
    if (auto init = git(ctx, folder, {}, {"init"}); !init) return fail(init.error());
  }
  if (auto written = write_default_gitignore(folder); !written) return fail(written.error());

  // Only the repository's own settings count: an identity from the user's
  // global configuration may not exist on the next machine.
  const std::pair<std::string, std::string> author[] = {{"user.name", std::string(kAgentName)},
                                                        {"user.email", std::string(kPrepareEmail)}};
  for (const auto& [key, value] : author) {
    auto current = git(ctx, folder, {}, {"config", "--local", "--get", key});
    if (current && !current->empty()) continue;
    if (auto set = git(ctx, folder, {}, {"config", "--local", key, value}); !set) return fail(set.error());
  }
  if (auto added = git(ctx, folder, {}, {"add", "--all", "--", "."}); !added) return fail(added.error());
  if (auto unstaged = unstage_secrets(ctx, folder); !unstaged) return fail(unstaged.error());
  const std::string msg = commitmsg::Format(message, kInitialCommitMessage, "", "");
  if (auto made = git(ctx, folder, {}, {"commit", "--allow-empty", "-m", msg}); !made) {
    return fail(made.error());
  }
  auto head = git(ctx, folder, {}, {"rev-parse", "HEAD"});
  if (!head) return fail(head.error());
  return Prepared{*head, true};
}

}  // namespace morvalix::work::gitops
