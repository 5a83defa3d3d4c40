/*
 * Works out which commands would prepare and check a project folder, without running any of them.
 * Detect hands the same root to each detector and merges the answers, taking setup and gate
 * separately. The Makefile and Node detectors parse file contents through read_marker, while the
 * Go, Rust and Python ones only ask exists whether a marker is there. A detector that finds
 * nothing usable returns empty commands, which lets a later one fill the gap.
 */
#include "server/internal/projects/commands/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/fs/fs.h"
#include "common/text/text.h"

namespace morvalix::projects::commands {
namespace {

// Marker files are small; anything larger is not a marker worth reading.
constexpr off_t kMarkerLimit = 4 << 20;

struct NodeManager {
  std::string_view lock;
  std::string_view setup;
  std::string_view runner;
};
// Row order is precedence: node stops at the first lock present, so a folder with both
// pnpm-lock.yaml and package-lock.json gets the pnpm row.
constexpr NodeManager kNodeManagers[] = {
    {"pnpm-lock.yaml", "pnpm install --frozen-lockfile --prefer-offline", "pnpm"},
    {"package-lock.json", "npm ci", "npm run"},
    {"yarn.lock", "yarn install --frozen-lockfile", "yarn"},
    {"bun.lockb", "bun install --frozen-lockfile", "bun run"},
    {"bun.lock", "bun install --frozen-lockfile", "bun run"},
};
constexpr std::string_view kNodeDefaultRunner = "npm run";
// The order here is the order in the joined gate, whatever order package.json lists them in.
constexpr std::string_view kNodeGateScripts[] = {"typecheck", "lint", "test"};

// Reads a regular file at the root (never blocking on a FIFO).
std::optional<std::string> read_marker(const std::filesystem::path& root, const std::string& name) {
  return fs::read_regular_file(root / name, kMarkerLimit);
}

// The returned views point into the caller's text, so that text must outlive them.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    // Trailing blanks leave j equal to i at the end, and this test keeps an empty word out.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

bool exists(const std::filesystem::path& root, const std::string& name) {
  struct stat st{};
  return ::stat((root / name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Defaults makefile(const std::filesystem::path& root) {
  auto data = read_marker(root, "Makefile");
  if (!data) return {};
  std::set<std::string_view, std::less<>> targets;
  std::string_view rest = *data;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline leaves rest empty, which ends the loop after that line.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with('\t')) continue;  // recipe
    line = line.substr(0, line.find('#'));
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto before = line.substr(0, colon);
    // For "lint := x" this is "= x", which marks an assignment; for "lint::" it is ":", so the
    // double-colon rule still counts.
    auto after = line.substr(colon + 1);
    // Assignments (x = a:b, x := y) and expanded names are not rules we can read.
    if (before.find_first_of("=$") != std::string_view::npos || after.starts_with('=')) continue;
    for (auto w : words(before)) targets.insert(w);
  }
  if (targets.contains("lint") && targets.contains("test")) return {.Setup = {}, .Gate = {"make lint test", "Makefile"}};
  return {};
}

Defaults node(const std::filesystem::path& root) {
  Defaults d;
  std::string runner(kNodeDefaultRunner);
  for (const auto& m : kNodeManagers) {
    if (exists(root, std::string(m.lock))) {
      d.Setup = {std::string(m.setup), std::string(m.lock)};
      runner = m.runner;
      break;
    }
  }
  auto data = read_marker(root, "package.json");
  if (!data) return d;
  // With exceptions turned off, malformed JSON comes back as a discarded value, and the setup
  // already found from a lock is kept.
  auto v = nlohmann::json::parse(*data, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return d;
  auto it = v.find("scripts");
  if (it == v.end() || !it->is_object()) return d;
  // Every entry is checked before any is used, because get_ref below throws on a value that is not
  // a string.
  for (const auto& [name, cmd] : it->items()) {
    if (!cmd.is_string()) return d;  // not a map of texts: the manifest is not understood
  }
  std::string gate;
  for (auto script : kNodeGateScripts) {
    auto s = it->find(std::string(script));
    if (s == it->end() || text::trim_space(s->get_ref<const std::string&>()).empty()) continue;
    // With yarn.lock and scripts lint and test, this builds "yarn lint && yarn test", so a failing
    // lint stops the run.
    if (!gate.empty()) gate += " && ";
    gate += runner + " " + std::string(script);
  }
  if (!gate.empty()) d.Gate = {gate, "package.json"};
  return d;
}

Defaults golang(const std::filesystem::path& root) {
  if (!exists(root, "go.mod")) return {};
  return {.Setup = {}, .Gate = {"go vet ./... && go test ./...", "go.mod"}};
}

Defaults rust(const std::filesystem::path& root) {
  if (!exists(root, "Cargo.toml")) return {};
  return {.Setup = {}, .Gate = {"cargo test", "Cargo.toml"}};
}

Defaults python(const std::filesystem::path& root) {
  if (exists(root, "uv.lock")) return {.Setup = {"uv sync --frozen", "uv.lock"}, .Gate = {}};
  if (exists(root, "poetry.lock")) return {.Setup = {"poetry install --no-interaction", "poetry.lock"}, .Gate = {}};
  return {};
}

Defaults Detect(const std::filesystem::path& root) {
  using Detector = Defaults (*)(const std::filesystem::path&);
  constexpr Detector kDetectors[] = {makefile, node, golang, rust, python};
  Defaults out;
  for (Detector detect : kDetectors) {
    Defaults d = detect(root);
    // The whole Command is copied, so the text keeps its own source: a Makefile gate can sit
    // beside an "npm ci" setup from package-lock.json.
    if (out.Setup.Command.empty() && !d.Setup.Command.empty()) out.Setup = d.Setup;
    if (out.Gate.Command.empty() && !d.Gate.Command.empty()) out.Gate = d.Gate;
  }
  return out;
}

}  // namespace morvalix::projects::commands
