/*
 * Builds what a bwrap call needs from paths and texts, and reads its report afterwards. hidden()
 * takes entries in the form unreadable_entries() gives and, like writable(), resolves them to
 * existing paths; both results fit the fields of a Layout, which arguments() turns into mounts in
 * a fixed order. environment() prepares the variables independently of the mounts. Nothing is kept
 * between calls, so each result reflects the variables and the file system at that moment.
 */
#include "apps/runner/src/verify/sandbox.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "apps/runner/src/probe/probe.h"
#include "apps/runner/src/providers/role_tools.h"

namespace morvalix::runner::verify::sandbox {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The path with its links resolved; none when it does not exist.
std::optional<fs::path> existing(const fs::path& p) {
  std::error_code ec;
  auto real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return real;
}

bool named(std::string_view entry, std::string_view name) {
  // The size test keeps the index in range, and the "=" makes the match exact: for SSH_AUTH_SOCK,
  // "SSH_AUTH_SOCKET=x" has "E" at index 13 and does not match.
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
}

}  // namespace

std::vector<std::string> session_sockets(const std::optional<std::string>& runtime_dir,
                                         const std::optional<std::string>& ssh_auth_sock) {
  std::vector<std::string> out;
  if (runtime_dir && fs::path(*runtime_dir).is_absolute()) {
    for (const char* name : {"bus", "keyring", "gnupg"}) out.push_back((fs::path(*runtime_dir) / name).string());
  }
  if (ssh_auth_sock && fs::path(*ssh_auth_sock).is_absolute()) out.push_back(*ssh_auth_sock);
  return out;
}

std::vector<std::string> unreadable_entries() {
  auto out = providers::role_tools::unreadable();
  for (auto& s : session_sockets(env_value("XDG_RUNTIME_DIR"), env_value("SSH_AUTH_SOCK"))) out.push_back(std::move(s));
  return out;
}

fs::path home_folder() {
  if (auto h = env_value("HOME"); h && fs::path(*h).is_absolute()) return *h;
  // Without HOME the secrets are still where the password database says.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving found null, so both are checked.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir) {
    // pw_dir points into buf; the returned path copies the text before buf goes away.
    return found->pw_dir;
  }
  return {};
}

std::vector<Hidden> hidden(const std::vector<std::string>& entries, const fs::path& home) {
  std::vector<Hidden> out;
  for (const auto& e : entries) {
    fs::path p;
    if (e.starts_with("~/")) {
      if (home.empty()) continue;
      // Both characters are cut: with the slash kept, "/.ssh" would be absolute and replace home
      // in the join.
      p = home / e.substr(2);
    } else {
      p = e;
    }
    if (!p.is_absolute()) continue;
    auto real = existing(p);
    if (!real) continue;
    std::error_code ec;
    Hidden h{*real, fs::is_directory(*real, ec)};
    // Compared after resolving, so a link and its target give one mount, not two.
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
  }
  return out;
}

std::vector<fs::path> writable(const fs::path& cwd, const std::optional<std::string>& tmpdir,
                               const std::vector<fs::path>& cache) {
  std::vector<fs::path> candidates = {cwd};
  if (tmpdir) candidates.emplace_back(*tmpdir);
  candidates.emplace_back(kSystemTemp);
  candidates.insert(candidates.end(), cache.begin(), cache.end());
  std::vector<fs::path> out;
  for (const auto& c : candidates) {
    if (!c.is_absolute()) continue;
    auto real = existing(c);
    std::error_code ec;
    // Files are dropped here, unlike in hidden(): only folders are made writable.
    if (!real || !fs::is_directory(*real, ec)) continue;
    if (std::find(out.begin(), out.end(), *real) == out.end()) out.push_back(std::move(*real));
  }
  return out;
}

std::vector<std::string> arguments(const Layout& layout, const std::string& command) {
  // bwrap carries out mounts in the order given, so the read-only root comes first and everything
  // after it is laid on top. Each element is one argv entry, so paths with spaces or quotes need
  // no escaping.
  std::vector<std::string> a = {
      "--die-with-parent",
      // A new session: no way back to a terminal the runner may have.
      "--new-session",
      "--unshare-pid",
      "--ro-bind", "/", "/",
      "--dev", "/dev",
      "--proc", "/proc",
  };
  for (const auto& w : layout.writable) {
    a.insert(a.end(), {"--bind", w.string(), w.string()});
  }
  for (const auto& h : layout.hidden) {
    if (h.directory) {
      a.insert(a.end(), {"--tmpfs", h.path.string()});
    } else {
      a.insert(a.end(), {"--ro-bind", "/dev/null", h.path.string()});
    }
  }
  // "--" ends bwrap's own options; the command stays a single argument that only the shell
  // interprets.
  a.insert(a.end(), {"--chdir", layout.cwd.string(), "--json-status-fd", std::to_string(kStatusFd), "--",
                     std::string(kShell), "-c", command});
  return a;
}

std::vector<std::string> environment(const std::vector<std::string>& base,
                                     const std::optional<contract::BrowserEnv>& browser,
                                     const contract::EnvPairs& cache) {
  std::vector<std::string> env;
  for (const auto& kv : base) {
    // Filtering comes before the additions below, so the runner's own MORVALIX_ values go while
    // the browser pair, which uses the same prefix, can still be set.
    if (kv.starts_with("MORVALIX_")) continue;
    if (std::any_of(std::begin(kSocketVariables), std::end(kSocketVariables),
                    [&kv](std::string_view name) { return named(kv, name); })) {
      continue;
    }
    env.push_back(kv);
  }
  // Erases every entry of that name before appending, so no duplicate is left: "CI=0" in base goes
  // and "CI=1" ends up last.
  auto set = [&env](const std::string& name, const std::string& value) {
    std::erase_if(env, [&name](const std::string& kv) { return named(kv, name); });
    env.push_back(name + "=" + value);
  };
  if (browser) {
    for (const auto& [name, value] : browser->env()) set(name, value);
  }
  for (const auto& [name, value] : cache) set(name, value);
  set("CI", "1");
  return env;
}

Result<std::string> program(const Options& options) {
  if (options.bwrap) return *options.bwrap;
  auto found = probe::locate(std::string(kProgram), nullptr);
  if (!found) return fail(Error(found.error().text()));
  return *found;
}

std::optional<int> command_exit(std::string_view status_lines) {
  std::optional<int> code;
  while (!status_lines.empty()) {
    const auto nl = status_lines.find('\n');
    const auto line = status_lines.substr(0, nl);
    // Without a final newline the rest is the last line. npos + 1 would wrap to 0, remove nothing
    // and loop forever.
    status_lines.remove_prefix(nl == std::string_view::npos ? status_lines.size() : nl + 1);
    // With exceptions off, bad JSON comes back as a discarded value, so a blank or broken line is
    // skipped.
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object()) continue;
    // A later integer "exit-code" replaces an earlier one; other lines, such as those with
    // "child-pid", leave it alone.
    if (auto it = v.find("exit-code"); it != v.end() && it->is_number_integer()) code = it->get<int>();
  }
  return code;
}

}  // namespace morvalix::runner::verify::sandbox
