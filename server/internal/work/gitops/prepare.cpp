#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs/fs.h"
#include "server/internal/commitmsg/message.h"
#include "server/internal/work/gitops/gitops.h"
#include "server/internal/work/gitops/internal.h"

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
  const std::string msg = commitmsg::Format(message, kInitialCommitMessage, "", "");
  if (auto made = git(ctx, folder, {}, {"-c", "commit.gpgsign=false", "commit", "--allow-empty", "-m", msg}); !made) {
    return fail(made.error());
  }
  auto head = git(ctx, folder, {}, {"rev-parse", "HEAD"});
  if (!head) return fail(head.error());
  return Prepared{*head, true};
}

}  // namespace morvalix::work::gitops
