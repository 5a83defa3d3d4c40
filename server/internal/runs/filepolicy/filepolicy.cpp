/*
 * Decides whether a file tool may touch the paths it names. Allows sorts the tool into write or
 * read, refuses other tools, and needs containedFile to accept each line of the detail.
 * containedFile turns a line into a path below the working directory, matches writes against the
 * scope globs, and last lets noSymlinks walk the real folder. The disk is therefore touched only
 * for a path that has passed the text checks.
 */
#include "server/internal/runs/filepolicy/filepolicy.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/fs/fs.h"

namespace morvalix::runs::filepolicy {

namespace {

bool is_write(std::string_view tool) { return tool == "Write" || tool == "Edit" || tool == "file_change"; }
bool is_read(std::string_view tool) { return tool == "Read" || tool == "Glob" || tool == "Grep" || tool == "LS"; }

// Empty pieces are kept: "a\n" gives "a" and "", and empty input gives one empty piece. Allows
// needs this to refuse a trailing newline.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// fnmatch takes an unclosed "[" literally; a pattern the user wrote wrong
// must match nothing instead.
bool well_formed(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
    } else if (p[i] == '[') {
      std::size_t j = i + 1;
      if (j < p.size() && (p[j] == '^' || p[j] == '!')) ++j;
      // A "]" straight after the opening belongs to the class, so "[]" is unclosed while "[]a]" is
      // well formed.
      bool any = false;
      for (; j < p.size() && (p[j] != ']' || !any); ++j) {
        if (p[j] == '\\' && ++j >= p.size()) return false;
        if (p[j] == '/') return false;
        any = true;
      }
      if (j >= p.size()) return false;
      i = j;
    }
  }
  return true;
}

}  // namespace

bool globMatch(std::string_view pattern, std::string_view path) {
  if (!well_formed(pattern)) return false;
  const std::string p(pattern), s(path);
  return ::fnmatch(p.c_str(), s.c_str(), FNM_PATHNAME) == 0;
}

std::optional<std::string> relativeFile(std::string_view cwd, std::string_view file) {
  // Must look at the raw text: normalizing would fold "src/../docs" into "docs" and hide the "..".
  for (auto part : split(file, '/')) {
    if (part == "..") return std::nullopt;
  }
  std::string rel(file);
  if (file.starts_with("/")) {
    const auto base = std::filesystem::path(std::string(cwd)).lexically_normal().string();
    auto target = std::filesystem::path(rel).lexically_normal().string();
    std::string root = base;
    // The closing slash keeps /w/app2 from passing as a path below /w/app.
    if (!root.ends_with("/")) root += "/";
    if (target + "/" == root) return std::nullopt;  // the folder itself is not a file of it
    if (!target.starts_with(root)) return std::nullopt;
    rel = target.substr(root.size());
  }
  if (rel.empty() || rel.starts_with("/")) return std::nullopt;
  // This refuses "." parts of a relative path too; in an absolute path normalizing has already
  // removed them.
  for (auto part : split(rel, '/')) {
    if (part.starts_with(".")) return std::nullopt;
  }
  return rel;
}

bool noSymlinks(std::string_view cwd, std::string_view relative) {
  fs::Fd root(::open(std::string(cwd).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return false;
  std::string prefix;
  // Each longer prefix is opened from the same root: for src/a.txt first src, then src/a.txt.
  for (auto part : split(relative, '/')) {
    if (part.empty()) continue;
    if (!prefix.empty()) prefix += "/";
    prefix += part;
    // Resolution refuses any symbolic link on the way, the last part included.
    auto fd = fs::open_beneath(root.get(), prefix, O_PATH);
    if (fd) continue;
    if (fd.error().code() == ENOENT) continue;  // may be created by the write
    return false;
  }
  return true;
}

bool containedFile(const Options& o, std::string_view file, bool write) {
  auto rel = relativeFile(o.Cwd, file);
  if (!rel) return false;
  if (write) {
    bool matched = false;
    for (const auto& pattern : o.Scope) {
      if (globMatch(pattern, *rel)) {
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return noSymlinks(o.Cwd, *rel);
}

bool Allows(const Options& o, std::string_view tool, std::string_view detail) {
  const bool write = is_write(tool);
  if (!write && !is_read(tool)) return false;
  if (trim(detail).empty()) return false;
  for (auto piece : split(detail, '\n')) {
    if (!containedFile(o, piece, write)) return false;
  }
  return true;
}

}  // namespace morvalix::runs::filepolicy
