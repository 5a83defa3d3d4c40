#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs/fs.h"
#include "server/internal/work/gitops/gitops.h"
#include "server/internal/work/gitops/internal.h"

namespace morvalix::work::gitops {
namespace {

Result<void> copy_into(const std::string& from, int fd, const std::string& to);

// The merge runs on a fresh index equal to HEAD while the user's own index,
// with the changes the user staged, waits in the index's lock file. Holding
// that lock keeps every other git process from writing the index meanwhile;
// afterwards the saved index is moved onto the new HEAD and renamed over the
// index, which also releases the lock.
class MergeIndex {
 public:
  // Nothing when the user has staged nothing: the merge then runs on the
  // checkout's own index.
  static Result<std::optional<MergeIndex>> prepare(const Context& ctx, const std::string& checkout);

  MergeIndex(MergeIndex&& o) noexcept
      : checkout_(std::move(o.checkout_)),
        path_(std::move(o.path_)),
        base_(std::move(o.base_)),
        temporary_(std::move(o.temporary_)),
        locked_(std::exchange(o.locked_, false)) {}
  MergeIndex& operator=(MergeIndex&&) = delete;
  ~MergeIndex() { close(); }

  std::string env() const { return "GIT_INDEX_FILE=" + join_path(temporary_->path(), "index"); }

  // Moves the saved index from the old HEAD to the new one and puts it in
  // place. The merge commit exists by now, so the index must end up
  // describing it whatever happens: an index still describing the old HEAD
  // would have the user's next commit revert the merge. When the move fails
  // twice (for example a staged file the merge also changed), the saved
  // index is kept as a file in the git folder, the checkout gets an index
  // equal to the new HEAD, and the error names the kept file.
  Result<void> finish(const Context& ctx) {
    auto moved = move_saved(ctx);
    if (!moved) moved = move_saved(ctx);  // once more, still holding the lock
    if (moved) return install();
    const Error cause = moved.error();
    auto kept = keep_saved();
    if (!kept) return fail(Error::join(cause, kept.error()));
    if (auto fresh = git(ctx, checkout_, {"GIT_INDEX_FILE=" + lock()}, {"read-tree", "HEAD"}); !fresh) {
      return fail(Error::join(cause, fresh.error()).wrap("staged changes kept in " + *kept));
    }
    if (auto put = install(); !put) return fail(Error::join(cause, put.error()).wrap("staged changes kept in " + *kept));
    return fail(cause.wrap("move the staged changes onto the merge; they were kept in " + *kept));
  }

  // Releases the lock (only ours: after the rename another process may hold
  // one of its own) and the temporary index.
  void close() {
    if (locked_) {
      ::unlink(lock().c_str());
      locked_ = false;
    }
    temporary_.reset();
  }

 private:
  MergeIndex(std::string checkout, std::string path) : checkout_(std::move(checkout)), path_(std::move(path)) {}
  std::string lock() const { return path_ + ".lock"; }

  Result<void> move_saved(const Context& ctx) {
    auto moved = git(ctx, checkout_, {"GIT_INDEX_FILE=" + lock()}, {"read-tree", "-i", "-m", base_, "HEAD"});
    if (!moved) return fail(moved.error());
    return {};
  }

  Result<void> install() {
    if (::rename(lock().c_str(), path_.c_str()) != 0) return fail(errno_error("replace " + path_, errno));
    locked_ = false;
    return {};
  }

  // A copy of the saved index beside the index file, never overwriting
  // anything; its path.
  Result<std::string> keep_saved() {
    std::string name = join_path(dir_of(clean_path(path_)), "morvalix-staged-index-XXXXXX");
    fs::Fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd) return fail(errno_error("keep the staged index", errno));
    auto copied = copy_into(lock(), fd.get(), name);
    if (::close(fd.release()) != 0 && copied) copied = fail(errno_error("close " + name, errno));
    if (!copied) {
      ::unlink(name.c_str());
      return fail(copied.error());
    }
    return name;
  }

  std::string checkout_;
  std::string path_;  // the checkout's index file
  std::string base_;  // HEAD before the merge
  std::optional<TempFolder> temporary_;
  bool locked_ = false;
};

Result<void> copy_into(const std::string& from, int fd, const std::string& to) {
  auto data = fs::read_file(from);
  if (!data) return fail(data.error());
  std::string_view left = *data;
  while (!left.empty()) {
    ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("write " + to, errno));
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::optional<MergeIndex>> MergeIndex::prepare(const Context& ctx, const std::string& checkout) {
  auto staged = git(ctx, checkout, {}, {"diff", "--cached", "--name-only", "HEAD", "--"});
  if (!staged) return fail(staged.error());
  if (staged->empty()) return std::optional<MergeIndex>();
  auto path = git(ctx, checkout, {}, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  if (!path) return fail(path.error());

  MergeIndex idx(checkout, *path);
  fs::Fd fd(::open(idx.lock().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_error("create " + idx.lock(), errno));
  idx.locked_ = true;
  auto copied = copy_into(idx.path_, fd.get(), idx.lock());
  if (::close(fd.release()) != 0 && copied) copied = fail(errno_error("close " + idx.lock(), errno));
  if (!copied) return fail(copied.error());

  auto base = git(ctx, checkout, {}, {"rev-parse", "HEAD"});
  if (!base) return fail(base.error());
  idx.base_ = *base;
  auto tmp = TempFolder::make(dir_of(clean_path(idx.path_)), "merge-index-");
  if (!tmp) return fail(tmp.error());
  idx.temporary_.emplace(std::move(*tmp));
  if (auto read = git(ctx, checkout, {idx.env()}, {"read-tree", "HEAD"}); !read) return fail(read.error());
  return std::optional<MergeIndex>(std::move(idx));
}

}  // namespace

Result<std::string> MergeCheckout(const Context& ctx, const std::string& checkout, const std::string& plan_branch,
                                  const std::string& message) {
  auto idx = MergeIndex::prepare(ctx, checkout);
  if (!idx) return fail(idx.error());

  ExtraEnv env;
  if (*idx) env.push_back((*idx)->env());
  if (!git(ctx, checkout, {}, {"var", "GIT_COMMITTER_IDENT"})) {
    const std::string name(kAgentName), email(kAgentEmail);
    env.insert(env.end(), {"GIT_AUTHOR_NAME=" + name, "GIT_AUTHOR_EMAIL=" + email, "GIT_COMMITTER_NAME=" + name,
                           "GIT_COMMITTER_EMAIL=" + email});
  }

  // Once git has started changing the checkout, putting it back must not
  // depend on a caller who may have gone away.
  const Context detached;
  auto merged = git(ctx, checkout, env,
                    {"-c", "commit.gpgSign=false", "merge", "--no-ff", "--commit", "--no-edit", "--no-squash",
                     "--no-autostash", "--no-overwrite-ignore", "-m", message, "--", plan_branch});
  if (!merged) {
    Error err = merged.error();
    if (git(detached, checkout, {}, {"rev-parse", "--verify", "--quiet", "MERGE_HEAD"})) {
      if (auto aborted = git(detached, checkout, env, {"merge", "--abort"}); !aborted) err = Error::join(err, aborted.error());
    }
    return fail(err);
  }
  if (*idx) {
    if (auto finished = (*idx)->finish(detached); !finished) return fail(finished.error());
  }
  auto head = git(detached, checkout, {}, {"rev-parse", "HEAD"});
  if (!head) return fail(head.error());
  return *head;
}

}  // namespace morvalix::work::gitops
