#include "apps/desktop/src/background/login/login.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/fs/fs.h"
#include "common/text/text.h"

namespace morvalix::desktop::background::login {

namespace {

// The autostart folder is the user's own configuration: the usual modes, not
// the instance's private ones.
constexpr mode_t kFolderMode = 0777;
constexpr mode_t kEntryMode = 0644;

std::string_view variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

}  // namespace

Result<std::filesystem::path> agent_path(std::string_view identifier) {
  std::filesystem::path config;
  if (const auto xdg = variable("XDG_CONFIG_HOME"); xdg.starts_with('/')) {
    config = xdg;
  } else if (const auto home = variable("HOME"); !home.empty()) {
    config = std::filesystem::path(home) / ".config";
  } else {
    return fail(ErrHomeUnavailable);
  }
  return config / "autostart" / (std::string(identifier) + ".login.desktop");
}

std::string escape(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // The value's own escapes, read back before the Exec line is split.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string entry(std::string_view executable) {
  return "[Desktop Entry]\nType=Application\nName=" + std::string(kEntryName) + "\nExec=" + escape(executable) + " " +
         std::string(kBackgroundFlag) + "\n";
}

Result<bool> login_item(std::string_view identifier) {
  auto path = agent_path(identifier);
  if (!path) return fail(path.error());
  std::error_code ec;
  return std::filesystem::exists(*path, ec);
}

Result<void> set_login_item(std::string_view identifier, bool enabled, const std::filesystem::path& executable) {
  auto path = agent_path(identifier);
  if (!path) return fail(path.error());
  if (!enabled) {
    if (std::remove(path->c_str()) != 0 && errno != ENOENT) return fail(ErrLoginItemFailed);
    return {};
  }
  if (executable.empty()) return fail(ErrLoginItemFailed);
  if (!fs::mkdir_all(path->parent_path(), kFolderMode)) return fail(ErrLoginItemFailed);
  // A path that is not UTF-8 cannot be written into the entry as it is.
  const std::string exe = text::to_utf8(text::to_utf32(executable.string()));
  if (!fs::write_file_atomic(*path, entry(exe), kEntryMode)) return fail(ErrLoginItemFailed);
  return {};
}

std::filesystem::path own_executable() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}

}  // namespace morvalix::desktop::background::login
