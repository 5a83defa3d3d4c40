#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/fs/fs.h"
#include "server/internal/work/gitops/gitops.h"
#include "server/internal/work/gitops/internal.h"

namespace morvalix::work::gitops {
namespace {

Result<void> copy_into(const std::string& from, int fd, const std::string& to);

// How long a restart waits for a git process that outlived the server and
// still holds the temporary index.
constexpr auto kStrayMergeWait = std::chrono::seconds(120);
constexpr auto kStrayMergePoll = std::chrono::milliseconds(100);

constexpr std::string_view kFolderPrefix = "merge-index-";
// In the merge's temporary folder: the base commit and the identity of the
// lock file that holds the user's index, so that a restart can tell the
// lock is still the one this merge took.
constexpr std::string_view kRecordName = "record";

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

  // The lock a merge before a restart left behind, known to be its own.
  static MergeIndex adopt(std::string checkout, std::string path, std::string base) {
    MergeIndex idx(std::move(checkout), std::move(path));
    idx.base_ = std::move(base);
    idx.locked_ = true;
    return idx;
  }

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

struct Record {
  std::string base;
  dev_t dev = 0;
  ino_t ino = 0;
};

std::string record_text(const Record& r) {
  return r.base + "\n" + std::to_string(r.dev) + "\n" + std::to_string(r.ino) + "\n";
}

std::optional<Record> read_record(const std::string& folder) {
  auto text = fs::read_file(join_path(folder, std::string(kRecordName)));
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  Record r;
  unsigned long long dev = 0, ino = 0;
  if (!(in >> r.base >> dev >> ino) || !plain_revision(r.base)) return std::nullopt;
  r.dev = static_cast<dev_t>(dev);
  r.ino = static_cast<ino_t>(ino);
  return r;
}

Result<std::optional<MergeIndex>> MergeIndex::prepare(const Context& ctx, const std::string& checkout) {
  auto staged = git(ctx, checkout, {}, {"diff", "--cached", "--name-only", "HEAD", "--"});
  if (!staged) return fail(staged.error());
  if (staged->empty()) return std::optional<MergeIndex>();
  auto path = git(ctx, checkout, {}, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  if (!path) return fail(path.error());
  auto base = git(ctx, checkout, {}, {"rev-parse", "HEAD"});
  if (!base) return fail(base.error());

  MergeIndex idx(checkout, *path);
  idx.base_ = *base;
  auto tmp = TempFolder::make(dir_of(clean_path(idx.path_)), std::string(kFolderPrefix));
  if (!tmp) return fail(tmp.error());
  idx.temporary_.emplace(std::move(*tmp));
  // The lock is made inside the folder and its identity recorded before it
  // is linked into place, so that whatever moment a crash strikes, a lock at
  // the index is either not there or provably this merge's.
  const std::string made = join_path(idx.temporary_->path(), "lock");
  fs::Fd fd(::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_error("create " + made, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_error("stat " + made, errno));
  const Record record{idx.base_, st.st_dev, st.st_ino};
  if (auto w = fs::write_file_atomic(join_path(idx.temporary_->path(), std::string(kRecordName)), record_text(record)); !w) {
    return fail(w.error());
  }
  if (::link(made.c_str(), idx.lock().c_str()) != 0) return fail(errno_error("create " + idx.lock(), errno));
  idx.locked_ = true;
  ::unlink(made.c_str());
  auto copied = copy_into(idx.path_, fd.get(), idx.lock());
  if (::close(fd.release()) != 0 && copied) copied = fail(errno_error("close " + idx.lock(), errno));
  if (!copied) return fail(copied.error());

  if (auto read = git(ctx, checkout, {idx.env()}, {"read-tree", "HEAD"}); !read) return fail(read.error());
  return std::optional<MergeIndex>(std::move(idx));
}

Result<std::string> revision(const Context& ctx, const std::string& checkout, const std::string& rev) {
  return git(ctx, checkout, {}, {"rev-parse", "--verify", "--quiet", rev});
}

// One merge folder left by a crash: its git process waited out, its merge
// aborted, the user's index put back, the folder removed.
Result<void> recover_folder(const Context& ctx, const std::string& checkout, const std::string& index,
                            const std::string& folder, const std::string& tip) {
  const std::string temp_index = join_path(folder, "index");
  for (auto waited = std::chrono::nanoseconds::zero(); waited < kStrayMergeWait; waited += kStrayMergePoll) {
    auto there = lexists(temp_index + ".lock");
    if (!there || !*there) break;
    if (auto e = ctx.err()) return fail(*e);
    std::this_thread::sleep_for(kStrayMergePoll);
  }
  std::optional<Error> err;
  auto join = [&](const Error& e) { err = err ? Error::join(*err, e) : e; };
  // A merge stopped half way: its files go back by the index it ran on.
  if (auto head = revision(ctx, checkout, "MERGE_HEAD"); head && !tip.empty() && *head == tip) {
    ExtraEnv env;
    if (auto there = lexists(temp_index); there && *there) env.push_back("GIT_INDEX_FILE=" + temp_index);
    if (auto aborted = git(ctx, checkout, env, {"merge", "--abort"}); !aborted) join(aborted.error());
  }
  if (auto record = read_record(folder)) {
    struct stat st {};
    const std::string lock = index + ".lock";
    if (::lstat(lock.c_str(), &st) == 0 && st.st_dev == record->dev && st.st_ino == record->ino) {
      MergeIndex idx = MergeIndex::adopt(checkout, index, record->base);
      auto first = revision(ctx, checkout, "HEAD^1");
      const bool merged = revision(ctx, checkout, "HEAD^2") && first && *first == record->base;
      if (merged) {
        if (auto finished = idx.finish(ctx); !finished) join(finished.error());
      }
      // Otherwise the merge never made its commit and the index file still
      // holds the user's own: dropping the lock is all.
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) join(Error("remove " + folder + ": " + ec.message()));
  if (err) return fail(*err);
  return {};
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
                    {"merge", "--no-ff", "--commit", "--no-edit", "--no-squash",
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

Result<RecoveredMerge> RecoverMerge(const Context& ctx, const std::string& checkout, const std::string& plan_branch) {
  auto index = git(ctx, checkout, {}, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
  if (!index) return fail(index.error());
  std::string tip;
  if (plain_revision(plan_branch)) {
    if (auto t = revision(ctx, checkout, "refs/heads/" + plan_branch + "^{commit}")) tip = *t;
  }
  std::optional<Error> err;
  std::vector<std::string> folders;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_of(clean_path(*index)), ec)) {
    if (e.path().filename().string().starts_with(kFolderPrefix) && e.is_directory(ec)) folders.push_back(e.path().string());
  }
  for (const auto& f : folders) {
    if (auto r = recover_folder(ctx, checkout, *index, f, tip); !r) err = err ? Error::join(*err, r.error()) : r.error();
  }
  // A merge without staged changes ran on the checkout's own index.
  if (auto head = revision(ctx, checkout, "MERGE_HEAD"); head && !tip.empty() && *head == tip) {
    if (auto aborted = git(ctx, checkout, {}, {"merge", "--abort"}); !aborted) {
      err = err ? Error::join(*err, aborted.error()) : aborted.error();
    }
  }
  if (err) return fail(*err);
  RecoveredMerge out;
  auto head = revision(ctx, checkout, "HEAD");
  if (!head) return fail(head.error());
  out.head = *head;
  if (!tip.empty()) {
    auto in = git(ctx, checkout, {}, {"merge-base", "--is-ancestor", tip, "HEAD"});
    if (!in && !exited_with(in.error(), 1)) return fail(in.error());
    out.merged = in.has_value();
  }
  return out;
}

}  // namespace morvalix::work::gitops
