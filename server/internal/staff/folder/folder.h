// The read-only view of an agent folder for the user: its visible files one
// sub-folder deep, a file's text or workbook preview, and its images. The
// folder is opened as a directory without following a link, and every file
// below it through fs::open_beneath, so a link an agent plants never leads
// outside. Stateless functions; any thread may call them.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/fs/fs.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/staff/sheet/sheet.h"

namespace morvalix::staff::folder {

// A name that is not served (the service answers "staff not found").
inline constexpr Sentinel ErrNotFound{"staff file not found"};

// The most of a text file that is read.
inline constexpr std::size_t kMaxText = 1u << 20;
// The rows of each sheet a preview keeps.
inline constexpr int kPreviewRows = 200;

// Kinds of files.
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kJSON = "json";
inline constexpr std::string_view kMarkdown = "markdown";
inline constexpr std::string_view kSheet = "sheet";
inline constexpr std::string_view kOther = "other";

struct File {
  std::string Name;  // relative to the folder: "notes.md", "sub/data.xlsx"
  std::int64_t Size = 0;
  timefmt::Time Modified{};
  std::string Kind;
  bool operator==(const File&) const = default;
};

// One sheet of a workbook preview.
using Sheet = sheet::Sheet;

// An agent folder's listing.
struct Folder {
  std::string Path;
  std::vector<File> Files;
};

struct Content {
  folder::File File;
  std::string Text;
  bool Truncated = false;
  std::vector<Sheet> Sheets;
};

// Reads a workbook for its preview: every sheet with at most `limit` rows.
using Previewer = std::function<Result<std::vector<Sheet>>(int fd, int limit)>;

void write_json(json::Writer& w, const File& f);
void write_json(json::Writer& w, const Folder& f);
// The file's members, then text, truncated and sheets, each left out when empty.
void write_json(json::Writer& w, const Content& c);

// The kind of a file name by its extension, in any case.
std::string KindOf(std::string_view name);

// The folder's visible regular files and those one sub-folder down, newest
// first; a missing folder has none.
Result<std::vector<File>> List(const std::string& folder);

// Whether `name` may be served from the folder open as `dir_fd`: already in
// clean form, at most two parts, none empty, ".." or starting with ".", and
// with two parts the first a directory (not a link) of the folder.
bool visible(int dir_fd, std::string_view name);

// The file's facts and, by kind, its first kMaxText bytes as valid UTF-8 or
// its workbook preview. ErrNotFound for a name not visible or not a regular
// file; a read or preview failure is returned as it is.
Result<Content> Read(const std::string& folder, std::string_view name, const Previewer& preview);

// An image of the folder (".png", ".jpg", ".jpeg", ".webp" in any case),
// open for reading; ErrNotFound otherwise.
struct Image {
  fs::Fd fd;
  struct stat info {};
};
Result<Image> OpenImage(const std::string& folder, std::string_view name);

}  // namespace morvalix::staff::folder
