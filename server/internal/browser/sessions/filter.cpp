#include <fcntl.h>
#include <sys/stat.h>

#include <array>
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

}  // namespace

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
