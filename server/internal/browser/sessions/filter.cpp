#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "common/fs/fs.h"
#include "server/internal/browser/sessions/sessions.h"

namespace morvalix::browser::sessions {

namespace {

// Methods that would end or crash the browser under the server's other
// users of the link, hand a page the protocol, or reach beyond this machine.
constexpr std::array<std::string_view, 5> kForbidden{"Browser.close", "Browser.crash", "Browser.crashGpuProcess",
                                                     "Target.exposeDevToolsProtocol", "Target.setRemoteLocations"};
constexpr std::array<std::string_view, 2> kForbiddenDomains{"SystemInfo.", "Tethering."};

const json::Value* param(const json::Value& msg, const char* key) {
  auto p = msg.find("params");
  if (p == msg.end() || !p->is_object()) return nullptr;
  auto v = p->find(key);
  return v == p->end() ? nullptr : &*v;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URL as the browser reads it: no surrounding spaces or control
// characters, no tab or line break anywhere.
std::string browser_form(std::string_view url) {
  std::string out;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  const auto keep = [](char c) { return static_cast<unsigned char>(c) > 0x20; };
  const auto first = std::find_if(out.begin(), out.end(), keep);
  const auto last = std::find_if(out.rbegin(), out.rend(), keep).base();
  return first < last ? std::string(first, last) : std::string();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool FileURLAllowed(std::string_view raw, const std::vector<std::string>& roots) {
  std::string url = browser_form(raw);
  // A page shown as source, or a file system entry of a page, names the
  // URL it reads after its own scheme.
  for (;;) {
    const std::string low = lower(url.substr(0, 16));
    if (low.starts_with("view-source:")) {
      url = browser_form(url.substr(12));
    } else if (low.starts_with("filesystem:")) {
      url = browser_form(url.substr(11));
    } else {
      break;
    }
  }
  if (!lower(url.substr(0, 5)).starts_with("file:")) return true;
  std::string rest = url.substr(5);
  // A backslash may be read as a separator by the browser and not by this
  // check; such a URL is no file of a root.
  if (rest.find('\\') != std::string::npos) return false;
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.starts_with("//")) {
    const auto slash = rest.find('/', 2);
    const std::string host = lower(rest.substr(2, slash == std::string::npos ? std::string::npos : slash - 2));
    if (!host.empty() && host != "localhost") return false;
    rest = slash == std::string::npos ? "/" : rest.substr(slash);
  }
  std::string path;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex_digit(rest[i + 1]) >= 0 && hex_digit(rest[i + 2]) >= 0) {
      path += static_cast<char>(hex_digit(rest[i + 1]) * 16 + hex_digit(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return false;
  return Beneath(path, roots, false) || Beneath(path, roots, true);
}

bool Beneath(const std::string& path, const std::vector<std::string>& roots, bool folder) {
  const std::filesystem::path want(path);
  if (!want.is_absolute()) return false;
  const auto normal = want.lexically_normal();
  for (const auto& root : roots) {
    if (root.empty() || !std::filesystem::path(root).is_absolute()) continue;
    const auto rel = normal.lexically_relative(std::filesystem::path(root).lexically_normal());
    if (rel.empty() || *rel.begin() == "..") continue;
    // The root itself may be a link (TMPDIR often is); below it none may lead out.
    fs::Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) continue;
    auto fd = fs::open_beneath(dir.get(), rel, O_PATH | (folder ? O_DIRECTORY : 0), 0, fs::Links::inside);
    if (!fd) continue;
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) continue;
    if (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) return true;
  }
  return false;
}

std::optional<std::string_view> Refusal(const json::Value& msg, const std::vector<std::string>& roots) {
  auto m = msg.find("method");
  if (m == msg.end() || !m->is_string()) return std::nullopt;
  const auto& method = m->get_ref<const std::string&>();
  for (auto f : kForbidden) {
    if (method == f) return kMethodForbidden;
  }
  for (auto d : kForbiddenDomains) {
    if (method.starts_with(d)) return kMethodForbidden;
  }
  if (method == "Target.createTarget" || method == "Page.navigate") {
    const json::Value* url = param(msg, "url");
    if (url != nullptr && url->is_string() && !FileURLAllowed(url->get_ref<const std::string&>(), roots)) {
      return kFileOutsideRoots;
    }
    return std::nullopt;
  }
  if (method == "DOM.setFileInputFiles") {
    const json::Value* files = param(msg, "files");
    if (files == nullptr) return std::nullopt;
    if (!files->is_array()) return kFileOutsideRoots;
    for (const auto& f : *files) {
      if (!f.is_string() || !Beneath(f.get<std::string>(), roots, false)) return kFileOutsideRoots;
    }
    return std::nullopt;
  }
  if (method == "Browser.setDownloadBehavior" || method == "Page.setDownloadBehavior") {
    const json::Value* dir = param(msg, "downloadPath");
    // Allowed downloads with no folder would land in the browser's default one.
    const json::Value* behavior = param(msg, "behavior");
    const bool allows = behavior != nullptr && behavior->is_string() && behavior->get<std::string>().starts_with("allow");
    if (dir == nullptr) return allows ? std::optional(kFileOutsideRoots) : std::nullopt;
    if (!dir->is_string() || !Beneath(dir->get<std::string>(), roots, true)) return kFileOutsideRoots;
  }
  return std::nullopt;
}

}  // namespace morvalix::browser::sessions
