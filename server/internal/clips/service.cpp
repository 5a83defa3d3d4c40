/*
 * Keeps clip images as files in one folder and their records in the store, which refer to the
 * files by bare name. New bytes are inspected first, then written to a fresh file, and only then
 * does a record name them; old files go after the record has let go of them. A failure part way
 * can thus leave a stray file, but not a record whose file was removed too early. The methods that
 * touch both files and records do so under mu_, and the change hook runs after the store has
 * accepted a change.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "common/fs/fs.h"
#include "common/log/log.h"
#include "common/mime/mime.h"
#include "server/internal/clips/clips.h"
#include "server/internal/store/errors.h"

namespace morvalix::clips {
namespace {

// Upload refuses a kind that does not match one of these exactly.
constexpr std::array<std::string_view, 3> kKinds = {store::kClipScreenshot, store::kClipCopied, store::kClipBrowser};

std::string sha256_hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

// A write may take only part of the data, so the loop drops what was taken and goes on with the
// rest. An interrupted call is repeated, not reported.
Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error("write", errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The export folder is shared by the machine's users when it sits under
// /tmp: it must be ours, private and a real folder, or another user could
// receive or redirect the images written into it.
Result<void> private_dir(const std::filesystem::path& dir) {
  // An existing folder is no error here, but it has to pass the same checks below as a new one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_error("mkdir " + dir.string(), errno));
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link fails the folder test even when it points
  // to a folder.
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_error("stat " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return fail(Error(dir.string() + " is not a folder"));
  if (st.st_uid != ::geteuid()) return fail(Error(dir.string() + " belongs to another user"));
  // Any group or other permission bit is enough to refuse: 0750 & 077 leaves 050, while 0700
  // leaves 0.
  if ((st.st_mode & 077) != 0) return fail(Error(dir.string() + " is open to other users"));
  return {};
}

}  // namespace

// A variable that is set but empty counts as unset, so the next candidate is tried.
std::filesystem::path DefaultExportDir() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return std::filesystem::path(v) / "halvorek-pano";
  }
  return std::filesystem::path("/tmp") / "halvorek-pano";
}

// Whatever does not sniff as JPEG is named .png; that suffices because inspect lets only these two
// formats in.
std::string extension(std::string_view data) {
  return mime::Sniff(data.substr(0, mime::kSniffLen)) == "image/jpeg" ? ".jpg" : ".png";
}

// Upload, Edit, Pin, Delete and Cleanup call this with mu_ held, so a slow hook holds up the other
// clip operations.
void Service::changed() {
  if (opts_.Changed) opts_.Changed();
}

// Returns the bare file name, which is what records keep, not the full path. O_EXCL makes a name
// already in use an error instead of overwriting another clip's file.
Result<std::string> Service::write(std::string_view data) {
  if (auto made = fs::mkdir_all(opts_.Dir, 0700); !made) return fail(made.error());
  std::string name = opts_.NewID();
  const std::filesystem::path path = opts_.Dir / name;
  fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_error("open " + path.string(), errno).wrap("clip file"));
  auto written = write_all(fd.get(), data);
  // The descriptor is released first so that fd's destructor does not close it again. A failed
  // close counts as a failed write, since the system may report a late write error there.
  const int closed = ::close(fd.release());
  // Saved now because the unlink below can change errno.
  const int close_errno = errno;
  if (!written || closed != 0) {
    ::unlink(path.c_str());
    if (!written) return fail(written.error());
    return fail(errno_error("close " + path.string(), close_errno));
  }
  return name;
}

// Best effort: a file already missing is fine, and other failures are only logged, so callers
// carry on.
void Service::remove(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    // Records use an empty name for "no such file"; joined to the folder it would name the folder
    // itself.
    if (name.empty()) continue;
    const std::filesystem::path path = opts_.Dir / std::string(name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      log::error("remove clip file", {{"err", errno_error("remove " + path.string(), errno)}});
    }
  }
}

Result<std::vector<store::Clip>> Service::List(const Context& ctx) { return opts_.Store->Clips(ctx); }

Result<store::ClipSettings> Service::Settings(const Context& ctx) { return opts_.Store->ClipSettings(ctx); }

Result<void> Service::SetSettings(const Context& ctx, const store::ClipSettings& s) {
  if (s.retention_days < 1 || s.retention_days > 365) return fail(ErrRequest);
  if (auto r = opts_.Store->PutClipSettings(ctx, s); !r) return fail(r.error());
  changed();
  return {};
}

// The checks and the decoding run before the lock is taken, so a large image does not hold up
// other callers.
Result<store::Clip> Service::Upload(const Context& ctx, std::string_view kind, std::string_view data) {
  if (std::ranges::find(kKinds, kind) == kKinds.end()) return fail(ErrRequest);
  auto img = inspect(data, false);
  if (!img) return fail(img.error());
  std::lock_guard lock(mu_);
  store::Clip c;
  c.id = opts_.NewID();
  c.kind = std::string(kind);
  c.width = img->width;
  c.height = img->height;
  c.mime = "image/" + img->format;
  c.hash = sha256_hex(data);
  auto file = write(data);
  if (!file) return fail(file.error());
  c.original_file = *file;
  auto put = opts_.Store->PutClip(ctx, c);
  // The store may answer with a record other than the one offered, which shows in its id. The file
  // just written then belongs to no record and is removed, and the caller gets the store's record.
  if (!put || put->id != c.id) remove({*file});
  if (!put) return fail(put.error());
  changed();
  return put;
}

// Edits must be PNG. The updated record starts as a copy of the old one, so fields not set here
// carry over.
Result<store::Clip> Service::Edit(const Context& ctx, const std::string& id, const clips::Edit& e) {
  auto img = inspect(e.Data, true);
  if (!img) return fail(img.error());
  std::lock_guard lock(mu_);
  auto old = opts_.Store->Clip(ctx, id);
  if (!old) return fail(old.error());
  auto file = write(e.Data);
  if (!file) return fail(file.error());
  store::Clip c = *old;
  c.edited_file = *file;
  // With KeepOriginal and files original A, edited B, A stays and B is replaced. With no original
  // and edited B, B becomes the original, so there is still something to go back to.
  if (!e.KeepOriginal) c.original_file.clear();
  else if (c.original_file.empty()) c.original_file = old->edited_file;
  c.width = img->width;
  c.height = img->height;
  c.mime = "image/" + img->format;
  auto updated = opts_.Store->EditClip(ctx, c);
  if (!updated) {
    remove({*file});
    return fail(updated.error());
  }
  // Old files go only once the store has the new record. The comparison spares an old edit that
  // has just become the original.
  if (old->edited_file != c.original_file) remove({old->edited_file});
  if (!e.KeepOriginal) remove({old->original_file});
  changed();
  return updated;
}

// Sharing mu_ with Cleanup puts a pin wholly before or wholly after a cleanup pass of this
// service.
Result<store::Clip> Service::Pin(const Context& ctx, const std::string& id, bool pinned) {
  std::lock_guard lock(mu_);
  auto c = opts_.Store->PinClip(ctx, id, pinned);
  if (!c) return fail(c.error());
  changed();
  return c;
}

// The record goes first, and the store's answer supplies the names of the files to remove.
Result<void> Service::Delete(const Context& ctx, const std::string& id) {
  std::lock_guard lock(mu_);
  auto c = opts_.Store->DeleteClip(ctx, id);
  if (!c) return fail(c.error());
  remove({c->original_file, c->edited_file});
  changed();
  return {};
}

// The caller must hold mu_, so that no edit or delete removes the file between looking up its name
// and reading it. Asking for the original of a clip that no longer has one gives ErrClipNotFound;
// the edited image is not used in its place.
Result<std::string> Service::image_locked(const Context& ctx, const std::string& id, bool original) {
  auto c = opts_.Store->Clip(ctx, id);
  if (!c) return fail(c.error());
  const std::string& name = original || c->edited_file.empty() ? c->original_file : c->edited_file;
  if (name.empty()) return fail(store::ErrClipNotFound);
  auto data = fs::read_regular_file(opts_.Dir / name, static_cast<off_t>(kMaxBytes));
  if (!data) return fail(Error("read clip file " + name));
  return std::move(*data);
}

Result<std::string> Service::Image(const Context& ctx, const std::string& id, bool original) {
  std::lock_guard lock(mu_);
  return image_locked(ctx, id, original);
}

// The image is read before the folder is made, so an unknown id leaves nothing behind. Like
// Attach, this takes the edited image when there is one.
Result<std::string> Service::Export(const Context& ctx, const std::string& id) {
  auto data = Image(ctx, id, false);
  if (!data) return fail(data.error());
  if (auto dir = private_dir(opts_.ExportDir); !dir) return fail(dir.error().wrap("clip export dir"));
  // Only the last path component of the id is used: "x/../c1" gives "pano-c1" plus the extension,
  // which stays inside the export folder.
  const std::string base = std::filesystem::path(id).filename().string();
  std::error_code ec;
  std::filesystem::path path = std::filesystem::absolute(opts_.ExportDir / ("pano-" + base + extension(*data)), ec);
  if (ec) return fail(Error(ec.message()).wrap("clip export"));
  // A new file renamed over the name: an existing file or link there is
  // replaced, never followed.
  if (auto w = fs::write_file_atomic(path, *data, 0600); !w) return fail(w.error().wrap("clip export"));
  return path.string();
}

Result<attachments::AttachmentRef> Service::Attach(const Context& ctx, const std::string& id,
                                                   const std::string& thread_id) {
  auto data = Image(ctx, id, false);
  if (!data) return fail(data.error());
  attachments::Upload up;
  up.thread_id = thread_id;
  // The extension is sniffed from the data, so this has to come before the move below.
  up.name = "pano-" + id + extension(*data);
  up.data = std::move(*data);
  return opts_.Attachments->Upload(ctx, up);
}

// The cutoff is counted in whole 24-hour days: 7 days is now minus 168 hours. The hook runs only
// when at least one clip went.
Result<void> Service::Cleanup(const Context& ctx, timefmt::Time now) {
  std::lock_guard lock(mu_);
  auto s = opts_.Store->ClipSettings(ctx);
  if (!s) return fail(s.error());
  const timefmt::Time cutoff = now - std::chrono::hours(24) * s->retention_days;
  auto gone = opts_.Store->ExpireClips(ctx, cutoff);
  if (!gone) return fail(gone.error());
  for (const store::Clip& c : *gone) remove({c.original_file, c.edited_file});
  if (!gone->empty()) changed();
  return {};
}

// Cleans once at once, then after each wait, until SleepFor returns false. Errors seen while
// shutting down are not logged.
void Service::Run(const Context& ctx, std::stop_token stop) {
  do {
    if (auto r = Cleanup(ctx, timefmt::now()); !r && !ctx.done() && !stop.stop_requested()) {
      log::error("clip cleanup", {{"err", r.error()}});
    }
  } while (SleepFor(ctx, stop, kCleanupEvery));
}

// A single pass for an outside scheduler: false means the context is done, while a failed cleanup
// is logged and still returns true.
bool Service::Step(const Context& ctx) {
  if (ctx.done()) return false;
  if (auto r = Cleanup(ctx, timefmt::now()); !r && !ctx.done()) log::error("clip cleanup", {{"err", r.error()}});
  return true;
}

}  // namespace morvalix::clips
