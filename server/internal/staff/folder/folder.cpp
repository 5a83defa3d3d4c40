/*
 * Serves an agent's folder read-only: a listing, the content of one file, or an open image. Each
 * call opens the folder afresh and works from that descriptor, so the checks and the reads below
 * it refer to the same directory even if the path is replaced meanwhile. Reading a file goes
 * through three gates in order: visible() judges the name, fs::open_beneath opens it, and fstat on
 * the opened descriptor confirms a regular file. The kind, taken from the extension alone, then
 * decides between text, workbook preview and bare facts.
 */
#include "server/internal/staff/folder/folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/text/text.h"

namespace morvalix::staff::folder {

namespace {

constexpr std::array<std::string_view, 4> kImageExtensions = {".png", ".jpg", ".jpeg", ".webp"};

// Only the part after the last slash counts, so a dot in a directory name gives no extension. A
// leading dot does not start one either: ".md" gives "", while "a.tar.MD" gives ".md".
std::string lower_extension(std::string_view name) {
  const auto slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string ext(base.substr(dot));
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 0x7F may be as plain char.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

timefmt::Time modified(const struct stat& st) {
  return timefmt::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

File file_of(std::string name, const struct stat& st) {
  File f{.Name = std::move(name), .Size = static_cast<std::int64_t>(st.st_size), .Modified = modified(st)};
  // Reads f.Name, since name has been moved from by now.
  f.Kind = KindOf(f.Name);
  return f;
}

// The folder itself, never through a link. ENOENT is left for the caller.
Result<fs::Fd> open_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // errno is copied before any string is built, as those calls may change it.
    const int err = errno;
    Error e("open staff folder: " + std::string(std::strerror(err)));
    // Only a missing folder gets ErrNotFound. A link or a plain file in its place stays an
    // ordinary error, which List and Read pass on as a failure.
    if (err == ENOENT) return fail(e.also(ErrNotFound));
    return fail(e);
  }
  return fs::Fd(fd);
}

// Keeps empty pieces so that visible() can refuse them: "sub/" gives "sub" and "", and "" gives
// one empty piece.
std::vector<std::string_view> parts(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = name.find('/', start);
    out.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Each invalid sequence becomes one U+FFFD.
std::string valid_text(std::string_view s) {
  if (text::valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool replaced = false;
  for (std::size_t i = 0; i < s.size();) {
    const auto r = text::decode_rune(s, i);
    if (!r.valid) {
      // One mark stands for a whole run of bad bytes: "\xff\xfe" gives a single U+FFFD, and the
      // next valid character ends the run.
      if (!replaced) text::append_utf8(out, 0xFFFD);
      replaced = true;
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(r.len)));
      replaced = false;
    }
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

}  // namespace

void write_json(json::Writer& w, const File& f) {
  w.begin_object().member("name", f.Name).key("size").integer(f.Size);
  w.member("modified", timefmt::rfc3339_nano(f.Modified)).member("kind", f.Kind).end_object();
}

void write_json(json::Writer& w, const Folder& f) {
  w.begin_object().member("path", f.Path).key("files").begin_array();
  for (const auto& file : f.Files) write_json(w, file);
  w.end_array().end_object();
}

void write_json(json::Writer& w, const Content& c) {
  w.begin_object().member("name", c.File.Name).key("size").integer(c.File.Size);
  w.member("modified", timefmt::rfc3339_nano(c.File.Modified)).member("kind", c.File.Kind);
  // An empty text file therefore looks like one whose text is not served, and only the kind tells
  // them apart. The size written above is the whole file's, even when the text is cut.
  if (!c.Text.empty()) w.member("text", c.Text);
  if (c.Truncated) w.member("truncated", true);
  if (!c.Sheets.empty()) {
    w.key("sheets").begin_array();
    for (const auto& s : c.Sheets) write_json(w, s);
    w.end_array();
  }
  w.end_object();
}

std::string KindOf(std::string_view name) {
  const std::string ext = lower_extension(name);
  if (ext == ".csv" || ext == ".log" || ext == ".txt") return std::string(kText);
  if (ext == ".json") return std::string(kJSON);
  if (ext == ".md") return std::string(kMarkdown);
  if (ext == ".xlsx") return std::string(kSheet);
  return std::string(kOther);
}

Result<std::vector<File>> List(const std::string& folder) {
  auto dir = open_folder(folder);
  if (!dir) {
    if (dir.error().is(ErrNotFound)) return std::vector<File>{};
    return fail(dir.error());
  }
  std::vector<File> out;
  auto walked = fs::walk_beneath(
      dir->get(),
      [&](const std::string& rel, const struct stat& st) {
        const auto at = rel.rfind('/');
        const std::string_view base = at == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(at + 1);
        // Pruning here keeps the walk out of hidden directories such as .git altogether, instead
        // of just hiding their names.
        if (base.starts_with('.')) return fs::Walk::prune;
        // A directory without a slash in its relative path lies directly in the folder and is
        // entered; one further down is not. So a/x.txt is listed and a/b/c.txt is not.
        if (S_ISDIR(st.st_mode)) return at == std::string::npos ? fs::Walk::go : fs::Walk::prune;
        if (S_ISREG(st.st_mode)) out.push_back(file_of(rel, st));
        return fs::Walk::go;
      },
      fs::Unreadable::skip);
  if (!walked) return fail(walked.error().wrap("list staff folder"));
  // Files with equal times keep the order in which the walk found them.
  std::ranges::stable_sort(out, std::ranges::greater{}, &File::Modified);
  return out;
}

bool visible(int dir_fd, std::string_view name) {
  if (name.empty() || name.starts_with('/')) return false;
  const auto segs = parts(name);
  // More than two parts would reach deeper than List does.
  if (segs.size() > 2) return false;
  for (auto seg : segs) {
    if (seg.empty() || seg == "." || seg == ".." || seg.starts_with('.')) return false;
  }
  // A single part is accepted without looking at the disk, so a name that does not exist passes
  // here and fails when it is opened.
  if (segs.size() == 1) return true;
  struct stat st {};
  const std::string first(segs[0]);
  // AT_SYMLINK_NOFOLLOW makes a link to a directory count as a link, so it is refused like a plain
  // file in that place.
  return ::fstatat(dir_fd, first.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

Result<Content> Read(const std::string& folder, std::string_view name, const Previewer& preview) {
  auto dir = open_folder(folder);
  if (!dir) {
    if (dir.error().is(ErrNotFound)) return fail(ErrNotFound);
    return fail(dir.error());
  }
  if (!visible(dir->get(), name)) return fail(ErrNotFound);
  // No link anywhere on the way, the last part included.
  auto fd = fs::open_beneath(dir->get(), std::string(name), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return fail(ErrNotFound);
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(ErrNotFound);
  Content c{.File = file_of(std::string(name), st)};
  if (c.File.Kind == kOther) return c;
  if (c.File.Kind == kSheet) {
    auto sheets = preview(fd->get(), kPreviewRows);
    if (!sheets) return fail(sheets.error());
    c.Sheets = std::move(*sheets);
    return c;
  }
  // One byte past the limit tells a longer file.
  auto data = fs::read_up_to(fd->get(), kMaxText + 1);
  if (!data) return fail(data.error().wrap("read staff file"));
  if (data->size() > kMaxText) {
    c.Truncated = true;
    // The cut goes by bytes and may split a character; valid_text then replaces the broken tail
    // with U+FFFD.
    data->resize(kMaxText);
  }
  c.Text = valid_text(*data);
  return c;
}

Result<Image> OpenImage(const std::string& folder, std::string_view name) {
  // The extension is tested before anything is opened, so a notes.md request ends here without
  // touching the disk.
  if (std::ranges::find(kImageExtensions, lower_extension(name)) == kImageExtensions.end()) return fail(ErrNotFound);
  auto dir = open_folder(folder);
  if (!dir) {
    if (dir.error().is(ErrNotFound)) return fail(ErrNotFound);
    return fail(dir.error());
  }
  if (!visible(dir->get(), name)) return fail(ErrNotFound);
  auto fd = fs::open_beneath(dir->get(), std::string(name), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return fail(ErrNotFound);
  Image img{.fd = std::move(*fd)};
  // info is filled from the descriptor that is handed out, so its size and time describe the very
  // file the caller will read.
  if (::fstat(img.fd.get(), &img.info) != 0 || !S_ISREG(img.info.st_mode)) return fail(ErrNotFound);
  return img;
}

}  // namespace morvalix::staff::folder
