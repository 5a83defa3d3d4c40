/*
 * Decides which repository paths may be read as evidence and reads them as bounded UTF-8 text. A
 * relative path first passes a check on its spelling, which refuses absolute paths, parent steps
 * and the names of credential or tool files. Read then walks the path from the opened root,
 * refusing links and files that are not regular or too large, and opens it confined to that root.
 * What was opened is checked again, because the tree can change between the walk and the open. The
 * lower-casing and path helpers at the top also serve the rules on file names.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <unicode/uchar.h>

#include "common/fs/fs.h"
#include "common/text/text.h"
#include "server/internal/teamsuggest/evidence/evidence.h"
#include "server/internal/teamsuggest/evidence/internal.h"

namespace morvalix::teamsuggest::evidence {
namespace {

// Credentials and the settings of tools (agent tools included), wherever
// they stand in the tree.
constexpr std::string_view kRefusedNames[] = {
    ".aws",         ".git",          ".ssh",         ".kiro",          ".codex",
    ".netrc",       ".npmrc",        ".config",      ".cursor",        ".claude",
    ".gemini",      ".copilot",      ".mcp.json",    ".opencode",      "auth.json",
    ".yarnrc.yml",  ".claude.json",  ".git-credentials", "credentials.json", "claude_desktop_config.json",
};

// The test for .env is on the prefix, so .envrc and .env.local are refused while a.env passes. The
// other names must match the whole element: .git is refused, .gitignore is not.
bool refused_element(std::string_view element) {
  if (element == "..") return true;
  const std::string l = lower(element);
  if (l.starts_with(".env")) return true;
  return std::ranges::find(kRefusedNames, std::string_view(l)) != std::end(kRefusedNames);
}

}  // namespace

// Lower-cases beyond ASCII, so a name spelled with the Kelvin sign still compares equal to one
// with a plain k. A byte that does not decode is copied as it stands.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      ++i;
      continue;
    }
    const text::Rune r = text::decode_rune(s, i);
    if (r.valid) {
      text::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.cp))));
    } else {
      out.push_back(s[i]);
    }
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

std::string_view base_name(std::string_view path) {
  const auto at = path.rfind('/');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// A path without a slash gives "." and not an empty string; the choice of a package manager relies
// on that spelling for the root.
std::string dir_name(std::string_view path) {
  const auto at = path.rfind('/');
  if (at == std::string_view::npos) return ".";
  if (at == 0) return "/";
  return std::string(path.substr(0, at));
}

bool SafePath(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  // The length is given because the list holds a NUL, which would otherwise end the literal after
  // the backslash.
  if (rel.find_first_of(std::string_view("\\\0\r\n", 4)) != std::string_view::npos) return false;
  for (std::size_t i = 0; i <= rel.size();) {
    auto end = rel.find('/', i);
    if (end == std::string_view::npos) end = rel.size();
    if (refused_element(rel.substr(i, end - i))) return false;
    i = end + 1;
  }
  return true;
}

Result<std::string> Read(const std::string& root, std::string_view rel) {
  if (!SafePath(rel)) return fail(ErrPathInvalid);
  fs::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(errno_error("open " + root, errno));

  // Each prefix on its own, so that a link anywhere on the way is named as
  // such rather than as whatever the confined open would make of it.
  std::string prefix;
  struct stat st{};
  for (std::size_t i = 0; i <= rel.size();) {
    auto end = rel.find('/', i);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view element = rel.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (!prefix.empty()) prefix.push_back('/');
    prefix.append(element);
    if (::fstatat(dir.get(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno_error("stat " + prefix, errno));
    if (S_ISLNK(st.st_mode)) return fail(ErrSymlink);
  }
  // A path such as "." adds nothing to the prefix, so the root itself is examined here and then
  // refused below as no regular file.
  if (prefix.empty() && ::fstatat(dir.get(), ".", &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno_error("stat .", errno));
  // Directories and FIFOs end here with the same error as a file that is too large.
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kFileLimit) return fail(ErrFileLimit);

  // The checks above can be raced; the open itself refuses links and any
  // way out of the root, without blocking on what became a FIFO.
  auto file = fs::open_beneath(dir.get(), std::string(rel), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (!file) return fail(file.error());
  if (::fstat(file->get(), &st) != 0) return fail(errno_error("stat " + std::string(rel), errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrFileInvalid);
  // One byte beyond the limit is enough to notice a file that grew after the size check, without
  // reading the rest of it.
  auto data = fs::read_up_to(file->get(), kFileLimit + 1);
  if (!data) return fail(data.error());
  if (data->size() > kFileLimit || !text::valid_utf8(*data) || data->find('\0') != std::string::npos) {
    return fail(ErrFileLimit);
  }
  return std::move(*data);
}

}  // namespace morvalix::teamsuggest::evidence
