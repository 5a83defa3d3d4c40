/*
 * Turns a typed folder path into an Inspection and writes the project structs as JSON. Inspect
 * refuses control characters, resolves the path through RealPath, and then asks Missing and
 * listable about the result. Only a folder that can be listed to its end has its package.json and
 * git state read; otherwise the name stays the last part of the path. Resolving depends on the
 * process's HOME and working directory.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "common/fs/fs.h"
#include "common/text/text.h"
#include "server/internal/projects/projects.h"

namespace morvalix::projects {
namespace {

// A package.json is small; a larger "file" (or a device behind a link) is not read.
constexpr off_t kManifestLimit = 4 << 20;

// Lexically cleaned, without a trailing separator (except the root).
std::string clean(const std::filesystem::path& p) {
  // Normalizing keeps a final separator, so "/a/b/../" becomes "/a/" and the loop cuts it to "/a";
  // the size check leaves "/" whole.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string base_name(const std::string& p) {
  // Without this case the root would get an empty name, as nothing follows its only slash.
  if (p == "/") return "/";
  auto pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

bool listable(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    if (::readdir(d) != nullptr) continue;
    ok = errno == 0;
    break;
  }
  ::closedir(d);
  return ok;
}

}  // namespace

void write_json(json::Writer& w, const Git& g) {
  w.begin_object().member("branch", g.branch).member("dirty", g.dirty).end_object();
}

void write_json(json::Writer& w, const BranchList& b) {
  w.begin_object().member("current", b.current).key("local").begin_array();
  for (const auto& n : b.local) w.string(n);
  w.end_array().key("remote").begin_array();
  for (const auto& n : b.remote) w.string(n);
  w.end_array().end_object();
}

void write_json(json::Writer& w, const Inspection& i) {
  w.begin_object().member("path", i.path).member("name", i.name).member("exists", i.exists).member("readable", i.readable);
  w.key("git");
  if (i.git) {
    write_json(w, *i.git);
  } else {
    w.null();
  }
  w.key("project_id");
  if (i.project_id) {
    w.string(*i.project_id);
  } else {
    w.null();
  }
  w.end_object();
}

Result<std::string> RealPath(const std::string& path) {
  std::string p = path;
  // Only a bare "~" or "~/" is expanded; "~other/app" goes on as a relative path.
  if (p == "~" || p.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return fail(Error("$HOME is not defined").wrap("home dir"));
    p = std::string(home) + p.substr(1);
  }
  std::filesystem::path abs(p);
  if (!abs.is_absolute()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail(Error(ec.message()).wrap("abs " + text::quote(path)));
    abs = cwd / abs;
  }
  // ".." is folded as text before links are followed: "/a/link/../b" becomes "/a/b" wherever the
  // link points.
  std::string cleaned = clean(abs);
  char buf[PATH_MAX];
  // realpath fails when a component does not exist; the cleaned path is then the answer, with its
  // links unresolved.
  if (::realpath(cleaned.c_str(), buf) != nullptr) return std::string(buf);
  return cleaned;
}

bool Missing(const std::string& path) {
  if (path.empty()) return true;
  struct stat st{};
  // stat follows links, so a link to a folder counts as a folder and a dangling one as missing.
  if (::stat(path.c_str(), &st) != 0) return true;
  return !S_ISDIR(st.st_mode);
}

std::string packageName(const std::string& folder, const std::string& fallback) {
  auto data = fs::read_regular_file(folder + "/package.json", kManifestLimit);
  if (!data) return fallback;
  // With exceptions turned off, malformed JSON comes back as a discarded value and leads to the
  // fallback.
  auto v = json::Value::parse(*data, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return fallback;
  auto it = v.find("name");
  if (it == v.end() || !it->is_string()) return fallback;
  std::string name = it->get<std::string>();
  return name.empty() ? fallback : name;
}

namespace {

// A control character (C0, DEL, C1) never belongs in a folder the user
// typed; a NUL in particular would cut the path short at the system call.
bool has_control(std::string_view path) {
  for (std::size_t i = 0; i < path.size();) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // C1 controls take two bytes in UTF-8, so they show only after decoding: C2 85 is U+0085 and
    // is refused, C3 A9 is U+00E9 and passes. An invalid byte is stepped over singly.
    const text::Rune r = text::decode_rune(path, i);
    if (r.valid && r.cp >= 0x80 && r.cp < 0xA0) return true;
    i += r.valid ? static_cast<std::size_t>(r.len) : 1;
  }
  return false;
}

}  // namespace

Result<Inspection> Inspect(std::stop_token stop, const std::string& path) {
  if (has_control(path)) return fail(Error("path holds a control character"));
  auto resolved = RealPath(path);
  if (!resolved) return fail(resolved.error());
  Inspection out;
  out.path = *resolved;
  out.name = base_name(out.path);
  out.exists = !Missing(out.path);
  if (out.exists && listable(out.path)) {
    out.readable = true;
    out.name = packageName(out.path, out.name);
    out.git = GitInfo(stop, out.path);
  }
  return out;
}

}  // namespace morvalix::projects
