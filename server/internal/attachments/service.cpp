#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs/fs.h"
#include "common/log/log.h"
#include "server/internal/attachments/attachments.h"

namespace morvalix::attachments {
namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// One plain path element: the stored file's folder and name are built from
// these alone, so no id can reach outside the attachments folder.
bool single_element(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error("write attachment", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The thread's folder, opened beneath the attachments folder without
// following links; created when `create` is set.
Result<fs::Fd> open_thread_dir(const std::filesystem::path& folder, const std::string& thread_id, bool create) {
  if (create) {
    if (auto r = fs::mkdir_all(folder, kDirMode); !r) return fail(r.error());
  }
  fs::Fd root(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(errno_error("open " + folder.string(), errno));
  if (create && ::mkdirat(root.get(), thread_id.c_str(), kDirMode) != 0 && errno != EEXIST) {
    return fail(errno_error("mkdir " + thread_id, errno));
  }
  return fs::open_beneath(root.get(), thread_id, O_PATH | O_DIRECTORY | O_NOFOLLOW);
}

}  // namespace

Service::Service(std::filesystem::path folder, Store& store, std::function<std::string()> new_id)
    : folder_(std::move(folder)), store_(store), new_id_(std::move(new_id)) {}

Result<AttachmentRef> Service::Upload(const Context& ctx, const attachments::Upload& req) {
  if (auto r = store_.Target(ctx, req.thread_id); !r) return fail(r.error());
  if (!single_element(req.thread_id)) return fail(ErrThreadNotFound);
  auto detected = Detect(req.data, req.mime);
  if (!detected) return fail(detected.error());

  attachments::Attachment rec;
  rec.id = new_id_();
  if (!single_element(rec.id)) return fail(Error("attachment file: invalid id " + rec.id));
  rec.name = req.name;
  rec.mime = detected->mime;
  rec.size = static_cast<std::int64_t>(req.data.size());
  rec.kind = detected->kind;
  rec.thread_id = req.thread_id;
  rec.path = (folder_ / rec.thread_id / rec.id).string();

  auto dir = open_thread_dir(folder_, rec.thread_id, true);
  if (!dir) return fail(dir.error().wrap("attachment dir"));
  // Exclusive: an id drawn twice fails instead of overwriting the first file.
  auto file = fs::open_beneath(dir->get(), rec.id, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kFileMode);
  if (!file) return fail(file.error().wrap("attachment file"));
  auto discard = [&] { ::unlinkat(dir->get(), rec.id.c_str(), 0); };
  if (auto r = write_all(file->get(), req.data); !r) {
    discard();
    return fail(r.error());
  }
  if (::close(file->release()) != 0) {
    int err = errno;
    discard();
    return fail(errno_error("close attachment", err));
  }
  if (auto r = store_.PutAttachment(ctx, rec); !r) {
    discard();
    return fail(r.error());
  }
  return AttachmentRef{rec.id, rec.name, rec.mime, rec.size, rec.kind};
}

Result<attachments::Attachment> Service::Get(const Context& ctx, const std::string& id) { return store_.Attachment(ctx, id); }

Result<void> Service::Delete(const Context& ctx, const std::string& id) {
  auto rec = store_.DeleteAttachment(ctx, id);
  if (!rec) return fail(rec.error());
  // The file is removed by its thread and id under this folder, never by the
  // stored path: a record cannot make the server delete a file elsewhere.
  if (!single_element(rec->thread_id) || !single_element(rec->id)) return {};
  auto dir = open_thread_dir(folder_, rec->thread_id, false);
  if (!dir) return {};
  if (::unlinkat(dir->get(), rec->id.c_str(), 0) != 0 && errno != ENOENT) {
    log::warn("remove attachment file failed", {{"id", rec->id}, {"err", errno_error("unlink", errno)}});
  }
  return {};
}

}  // namespace morvalix::attachments
