#include "apps/desktop/src/clips/watch/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "apps/desktop/src/clips/upload/upload.h"

namespace morvalix::desktop::clips::watch {

namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Time from(const struct statx_timestamp& t) { return {t.tv_sec, t.tv_nsec}; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The text after the last dot, lowered in ASCII; none for a name whose only
// dot leads it, or a name that is not UTF-8.
std::string extension(std::string_view name) {
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) return {};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string out(name.substr(dot + 1));
  for (char& c : out) c = lower(c);
  return out;
}

bool image_extension(const std::string& ext) { return ext == "png" || ext == "jpg" || ext == "jpeg"; }

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

// The candidate's bytes through the clip file reader, from the file opened
// here without following a link: the reader opens the descriptor's own
// file again, so a link put in its place since the listing is not read.
Result<std::string> read_candidate(int dir, const std::string& name) {
  Fd fd{::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (fd.fd < 0) return fail(ErrScreenshotReadFailed);
  // Swapped for something else since its status was taken: a pipe opened
  // again by name would wait for a writer.
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(ErrScreenshotReadFailed);
  return read_image("/proc/self/fd/" + std::to_string(fd.fd));
}

}  // namespace

Time now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

Result<Folder> pick_folder(const fs::path& pictures, const fs::path& desktop) {
  if (is_dir(pictures)) {
    const auto shots = pictures / "Screenshots";
    if (is_dir(shots)) return Folder{shots, true};
    return Folder{pictures, false};
  }
  if (is_dir(desktop)) return Folder{desktop, false};
  return fail(ErrScreenshotReadFailed);
}

Result<Folder> find_folder() {
  auto dir = [](GUserDirectory which) {
    const char* p = g_get_user_special_dir(which);
    return p ? fs::path(p) : fs::path();
  };
  return pick_folder(dir(G_USER_DIRECTORY_PICTURES), dir(G_USER_DIRECTORY_DESKTOP));
}

bool screenshot_name(std::string_view name) {
  constexpr std::string_view kWord = "screenshot";
  if (name.size() <= kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i)
    if (lower(name[i]) != kWord[i]) return false;
  const char next = name[kWord.size()];
  return next == ' ' || next == '_' || next == '-';
}

Watcher::Watcher(Time since) : since(since) {}

Watcher Watcher::inactive(Time since) {
  Watcher w(since);
  w.active = false;
  return w;
}

Result<std::size_t> scan(Watcher& w, const Upload& upload, const FindFolder& find) {
  if (!w.active) return std::size_t{0};
  if (!w.folder) {
    auto found = find();
    if (!found) return fail(found.error());
    w.folder = std::move(*found);
  }
  const int dfd = ::open(w.folder->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(ErrScreenshotReadFailed);
  // The stream owns the descriptor from here.
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    ::close(dfd);
    return fail(ErrScreenshotReadFailed);
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};

  std::optional<Error> last;
  std::size_t sent = 0;
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Without a capture mark, any image anyone saves here would go to the
    // server: only the screenshots' own folder or a screenshot's name makes
    // a candidate.
    if (!w.folder->dedicated && !screenshot_name(name)) continue;
    struct statx st {};
    if (::statx(dfd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                STATX_TYPE | STATX_SIZE | STATX_BTIME | STATX_MTIME, &st) != 0) {
      continue;
    }
    if (!(st.stx_mask & STATX_TYPE) || !S_ISREG(st.stx_mode)) continue;
    if (st.stx_size < 1 || st.stx_size > kMaxClipBytes) continue;
    if (!image_extension(extension(name))) continue;
    if (!(st.stx_mask & STATX_BTIME) || !(from(st.stx_btime) > w.since)) continue;
    const std::string path = (w.folder->path / name).string();
    if (w.uploaded.contains(path)) continue;
    Seen seen{st.stx_size, (st.stx_mask & STATX_MTIME) ? std::optional<Time>(from(st.stx_mtime)) : std::nullopt};
    auto [at, fresh] = w.observed.try_emplace(path, seen);
    const bool settled = !fresh && at->second == seen;
    at->second = seen;
    if (!settled) continue;
    auto bytes = read_candidate(dfd, name);
    if (!bytes) {
      last = bytes.error();
      continue;
    }
    auto clip = upload(*bytes, kKindScreenshot);
    if (!clip) {
      last = clip.error();
      continue;
    }
    w.uploaded.insert(path);
    ++sent;
  }
  if (last) return fail(*last);
  return sent;
}

}  // namespace morvalix::desktop::clips::watch
