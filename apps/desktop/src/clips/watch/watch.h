// The screenshot folder, looked at once per tick of the collection thread:
// every new screenshot saved there becomes a "screenshot" clip once it has
// stopped changing, once per watching period. Linux keeps no mark on a file
// that says a screen capture made it, so the folder or the name stands for
// one: in a "Screenshots" folder (where GNOME and KDE save) every image
// counts, in Pictures or on the Desktop only the names those desktops give.
// A Watcher belongs to the collection thread alone and keeps nothing on disk.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error/error.h"

namespace morvalix::desktop::clips::watch {

// A wall-clock moment; seconds compare first, then nanoseconds.
struct Time {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  auto operator<=>(const Time&) const = default;
};
Time now();

struct Folder {
  std::filesystem::path path;
  // A folder of screenshots alone: every settled image in it counts.
  bool dedicated = false;
  bool operator==(const Folder&) const = default;
};

// The "Screenshots" folder of the Pictures folder when it exists, else the
// Pictures folder, else the Desktop folder (XDG user directories, through
// GLib), else "screenshot_read_failed".
Result<Folder> find_folder();
// The same rule over folders already named (empty: not known).
Result<Folder> pick_folder(const std::filesystem::path& pictures, const std::filesystem::path& desktop);

// A name GNOME, KDE or Xfce give a screenshot: "Screenshot" and a space,
// "_" or "-", in any letter case.
bool screenshot_name(std::string_view name);

struct Seen {
  std::uint64_t size = 0;
  std::optional<Time> modified;
  bool operator==(const Seen&) const = default;
};

using Upload = std::function<Result<nlohmann::ordered_json>(const std::string& bytes, std::string_view kind)>;
using FindFolder = std::function<Result<Folder>()>;

class Watcher {
 public:
  // An active watcher for the period that began at since.
  explicit Watcher(Time since);
  // The collection thread's placeholder before any period: scans do nothing.
  static Watcher inactive(Time since);

  std::optional<Folder> folder;
  Time since;
  std::map<std::string, Seen> observed;
  std::set<std::string> uploaded;
  bool active = true;
};

// One look at the folder: the number of clips uploaded, or the last failure
// met (the other files were still handled). The folder is looked up once
// per watcher; a failed look-up is tried again at the next scan.
Result<std::size_t> scan(Watcher& watcher, const Upload& upload, const FindFolder& find = find_folder);

}  // namespace morvalix::desktop::clips::watch
