/*
 * Builds a project's cache tree and copies its paths and variables into the run record. The entry
 * is prepare, which asks wanted and then calls ToolCache::current; that checks the project id
 * before using it as a folder name, creates the folders, links in installed browsers and asks go
 * for its download folder. Folders come first, because the browser links need their target and the
 * later comparisons need its canonical path. A folder or browser failure stops the build, while a
 * failed go question just leaves the proxy unset.
 */
#include "apps/runner/src/providers/tool_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "apps/runner/src/probe/probe.h"
#include "apps/runner/src/providers/role_tools.h"
#include "common/json/json.h"
#include "common/runtime/instance.h"

namespace morvalix::runner::providers::tool_cache {

namespace fs = std::filesystem;

namespace {

// One table drives both sides: current creates each subfolder and settings_env points the variable
// at it. The two store variables share one folder inside PNPM_HOME, so the second creation simply
// finds it there.
constexpr std::pair<std::string_view, std::string_view> kDirs[] = {
    {"TMPDIR", "tmp"},
    {"XDG_CACHE_HOME", "xdg"},
    {"npm_config_cache", "npm"},
    {"PNPM_HOME", "pnpm"},
    {"npm_config_store_dir", "pnpm/store"},
    {"pnpm_config_store_dir", "pnpm/store"},
    {"UV_CACHE_DIR", "uv"},
    {"PIP_CACHE_DIR", "pip"},
    {"GOCACHE", "go-build"},
    {"GOMODCACHE", "go-mod"},
    {"COREPACK_HOME", "corepack"},
    {"PLAYWRIGHT_BROWSERS_PATH", "ms-playwright"},
};

constexpr std::pair<std::string_view, std::string_view> kSettings[] = {
    {"npm_config_manage_package_manager_versions", "false"},
    {"NPM_CONFIG_MANAGE_PACKAGE_MANAGER_VERSIONS", "false"},
    {"pnpm_config_pm_on_fail", "ignore"},
    {"COREPACK_ENABLE_DOWNLOAD_PROMPT", "0"},
    {"TURBO_ENV_MODE", "loose"},
    {"PLAYWRIGHT_SKIP_BROWSER_GC", "1"},
};

constexpr std::string_view kBrowserPrefixes[] = {"chromium-", "chromium_headless_shell-", "firefox-",
                                                 "webkit-",   "ffmpeg-",                  "winldd-"};

Error io_error(std::string_view op, const fs::path& p, int err) {
  return Error(std::string(op) + " " + role_tools::path_text(p) + ": " + std::strerror(err));
}

// Compares the text of the parts and follows no link, so both paths need the same resolved form to
// match.
bool same_path(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (*ia != *ib) return false;
  }
  return ia == a.end() && ib == b.end();
}

// Works on whole parts: "/a/bc" is not under "/a/b", and a path counts as under itself.
bool under(const fs::path& p, const fs::path& root) {
  auto ip = p.begin();
  for (const auto& part : root) {
    if (ip == p.end() || *ip != part) return false;
    ++ip;
  }
  return true;
}

// No prefix in the table is the start of another, so the first match decides. "chromium-12"
// passes; "chromium-" and "chromium-12.old" do not.
bool browser_name(std::string_view name) {
  for (auto prefix : kBrowserPrefixes) {
    if (!name.starts_with(prefix)) continue;
    auto rest = name.substr(prefix.size());
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

}  // namespace

namespace paths {

// The id becomes a single folder name below the cache roots, so separators and dots are refused:
// "a_b-1" passes, "a/b", "a.b" and an empty id fail.
Result<void> component(std::string_view id) {
  const bool ok = !id.empty() && id != "." && id != ".." && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!ok) return std::unexpected(Error("invalid cache project id"));
  return {};
}

// Walks down from the root, making each missing folder with owner-only rights. The result is the
// canonical form, so a path through one of the two permitted links comes back with that link
// resolved.
Result<fs::path> create(const fs::path& p) {
  fs::path partial;
  for (const auto& part : p) {
    if (part == "..") return std::unexpected(Error("unsafe cache path"));
    partial /= part;
    if (partial == partial.root_path()) continue;
    struct stat st{};
    // lstat looks at the entry itself; stat would follow a link and hide it.
    if (::lstat(partial.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        // macOS reaches its temporary folders through these two links.
        if (partial == "/var" || partial == "/tmp") continue;
        return std::unexpected(Error("symlink cache path"));
      }
      continue;
    }
    // Only a missing entry may be created; another failure, such as a denied parent, ends the
    // walk.
    if (errno != ENOENT) return std::unexpected(io_error("stat", partial, errno));
    if (::mkdir(partial.c_str(), 0700) != 0) {
      if (errno != EEXIST) return std::unexpected(io_error("create", partial, errno));
      // Another run created it meanwhile: fine, unless it made a link.
      if (::lstat(partial.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(Error("symlink cache path"));
    }
  }
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::unexpected(Error("canonicalize " + role_tools::path_text(p) + ": " + ec.message()));
  return c;
}

}  // namespace paths

namespace browsers {

// Returns the real folder behind the links, which the caller lists as readable because a link
// alone does not open its target. The list is empty when there is nothing to reuse.
Result<std::vector<fs::path>> reuse(const fs::path& target, const fs::path& workdir) {
  fs::path source;
  const char* v = std::getenv("PLAYWRIGHT_BROWSERS_PATH");
  // Playwright takes "0" to mean browsers kept inside the installed package, so there is no shared
  // folder to link.
  if (v != nullptr && std::string_view(v) == "0") return std::vector<fs::path>{};
  if (v != nullptr && *v != '\0') {
    // A relative value is taken from the work folder, while an absolute one replaces it in the
    // join: "b" under "/w" gives "/w/b", "/b" stays "/b".
    source = workdir / v;
  } else {
    // The platform's user cache folder: XDG's, else ~/.cache.
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    if (xdg != nullptr && *xdg == '/') {
      source = fs::path(xdg) / "ms-playwright";
    } else if (home != nullptr && *home == '/') {
      source = fs::path(home) / ".cache" / "ms-playwright";
    } else {
      return std::vector<fs::path>{};
    }
  }
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return std::vector<fs::path>{};
  auto canonical = fs::canonical(source, ec);
  if (ec) return std::unexpected(Error("canonicalize playwright browsers: " + ec.message()));
  // When the source is the cache folder itself there is nothing to link. This relies on target
  // being canonical, as it is when current calls.
  if (same_path(canonical, target)) return std::vector<fs::path>{};
  fs::directory_iterator it(canonical, ec);
  if (ec) return std::unexpected(Error("list playwright browsers: " + ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(Error("list playwright browsers: " + ec.message()));
    const std::string name = it->path().filename().string();
    if (!browser_name(name)) continue;
    // Takes the type of the entry itself, so a link found in the source is skipped and not linked
    // a second time.
    const auto st = it->symlink_status(ec);
    if (ec) return std::unexpected(Error("read " + name + ": " + ec.message()));
    if (st.type() != fs::file_type::directory) continue;
    const fs::path link = target / name;
    fs::create_directory_symlink(it->path(), link, ec);
    // A name already present, be it an earlier link or a browser installed into the cache, is left
    // as it is.
    if (ec && ec != std::errc::file_exists) return std::unexpected(Error("link " + name + ": " + ec.message()));
    ec.clear();
  }
  return std::vector<fs::path>{canonical};
}

}  // namespace browsers

namespace go {

// Percent-encodes the bytes outside the kept set. The comma matters because it separates GOPROXY
// entries: it becomes %2C, and a space becomes %20.
std::string file_proxy(const fs::path& p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte from 0x80 up still gives a table index between 0 and 15.
  for (unsigned char c : p.native()) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '/' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::pair<fs::path, std::string>> existing() {
  // GOTOOLCHAIN=local keeps go from downloading a toolchain to answer; the
  // question is bounded so a hanging go cannot hold a run's start.
  auto r = probe::capture_streams_blocking("env", {"GOTOOLCHAIN=local", "go", "env", "-json", "GOMODCACHE", "GOPROXY"},
                                           std::chrono::duration_cast<std::chrono::milliseconds>(kGoEnvLimit));
  if (!r) return std::nullopt;
  // The last argument turns off exceptions: broken output gives a discarded value, which the
  // object test then rejects.
  const json::Value v = json::Value::parse(r->out, nullptr, false);
  if (!v.is_object()) return std::nullopt;
  auto mod = v.find("GOMODCACHE");
  auto proxy = v.find("GOPROXY");
  if (mod == v.end() || !mod->is_string() || proxy == v.end() || !proxy->is_string()) return std::nullopt;
  std::error_code ec;
  // canonical fails for a folder that does not exist, so a user without downloaded modules gets no
  // proxy.
  auto download = fs::canonical(fs::path(mod->get<std::string>()) / "cache/download", ec);
  if (ec) return std::nullopt;
  // Go tries the entries in order, so the local folder answers first and the user's own setting
  // covers what it lacks.
  return std::make_pair(download, "file://" + file_proxy(download) + "," + proxy->get<std::string>());
}

}  // namespace go

Result<ToolCache> ToolCache::current(const std::string& project_id, const fs::path& workdir) {
  auto inst = runtime::Instance::current();
  if (!inst) return std::unexpected(inst.error());
  fs::path worktrees;
  // A variable that is set but empty gives an empty path, which the absolute check below refuses.
  if (const char* w = std::getenv("MORVALIX_WORKTREES_DIR")) {
    worktrees = w;
  } else {
    worktrees = inst->data_dir / "worktrees";
  }
  if (auto ok = paths::component(project_id); !ok) return std::unexpected(ok.error());
  if (!inst->data_dir.is_absolute() || !worktrees.is_absolute()) {
    return std::unexpected(Error("cache roots must be absolute"));
  }
  std::vector<fs::path> roots = {inst->data_dir / "tool-cache" / project_id};
  const fs::path lanes = worktrees / project_id;
  // True for a folder directly inside the project's worktrees. With "/w" and "p1", "/w/p1/a"
  // counts and adds the root "/w/p1/.cache"; "/w/p1/a/b" and the cache folder itself do not.
  const bool lane = same_path(workdir.parent_path(), lanes) && workdir.filename() != ".cache";
  if (lane) roots.push_back(lanes / ".cache");
  ToolCache c;
  for (const auto& r : roots) {
    auto made = paths::create(r);
    if (!made) return std::unexpected(made.error());
    c.writable.push_back(*made);
  }
  c.dir = c.writable.front();
  // The second root exists only for a lane, so the index must stay behind this test.
  if (lane) {
    if (auto t = paths::create(c.writable[1] / "tmp"); !t) return std::unexpected(t.error());
  }
  for (const auto& [var, sub] : kDirs) {
    if (auto d = paths::create(c.dir / sub); !d) return std::unexpected(d.error());
  }
  auto browsers = browsers::reuse(c.dir / "ms-playwright", workdir);
  if (!browsers) return std::unexpected(browsers.error());
  c.readable = std::move(*browsers);
  // A download folder inside this cache is already covered by the writable root and needs no
  // proxy.
  if (auto g = go::existing(); g && !under(g->first, c.dir)) {
    c.readable.push_back(g->first);
    c.proxy = g->second;
  }
  return c;
}

// Kept apart from env because the run record stores both forms, with and without the proxy.
contract::EnvPairs ToolCache::settings_env() const {
  contract::EnvPairs out;
  for (const auto& [var, sub] : kDirs) out.emplace_back(var, role_tools::path_text(dir / sub));
  for (const auto& [var, value] : kSettings) out.emplace_back(var, value);
  return out;
}

contract::EnvPairs ToolCache::env() const {
  auto out = settings_env();
  if (proxy) out.emplace_back("GOPROXY", *proxy);
  return out;
}

// With a role, some access plus bash is enough; without one, the access must also be worker.
bool wanted(const contract::RunStart& run) {
  if (role_tools::reading_role(run) || !run.access) return false;
  const bool bash = run.selects_builtin("bash");
  if (run.role) return bash;
  return run.access == contract::Access::worker && bash;
}

Result<void> prepare(contract::RunStart& run, const fs::path& workdir) {
  // Clearing all four fields keeps a run that gets no cache from carrying paths set earlier.
  if (!wanted(run)) {
    run.tool_cache.reset();
    run.tool_cache_roots.clear();
    run.tool_cache_readable.clear();
    run.tool_cache_settings.clear();
    return {};
  }
  // A second call stops here, so the roots are not appended twice.
  if (run.tool_cache) return {};
  auto c = ToolCache::current(run.project_id, workdir);
  if (!c) return std::unexpected(c.error());
  run.tool_cache = c->env();
  run.tool_cache_settings = c->settings_env();
  for (const auto& w : c->writable) run.tool_cache_roots.push_back(role_tools::path_text(w));
  for (const auto& r : c->readable) run.tool_cache_readable.push_back(role_tools::path_text(r));
  return {};
}

}  // namespace morvalix::runner::providers::tool_cache
