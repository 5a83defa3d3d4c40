/*
 * Turns a folder into a list of runnable commands by reading its package.json first and then its
 * makefile, both appending to one shared vector. Nothing is executed here; each entry only carries
 * the command text. The two readers are independent, so a folder that has just one of the files
 * still yields that file's entries.
 */
#include "apps/desktop/src/terminal/scripts.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace morvalix::desktop::terminal {

namespace {

namespace fs = std::filesystem;

// Larger files are no project's own manifest.
constexpr std::uintmax_t kFileLimit = 4 * 1024 * 1024;

// Leaves out untouched on failure. The error_code overloads keep a missing path or a failed size
// query from throwing, and the size is checked before any content is loaded.
bool read_small(const fs::path& path, std::string& out) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto size = fs::file_size(path, ec);
  if (ec || size > kFileLimit) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// The package manager whose lock file lies in the folder; npm without one.
std::string runner(const fs::path& dir) {
  // Order decides when several lock files are present: with both yarn.lock and package-lock.json,
  // yarn is returned.
  const std::pair<const char*, const char*> locks[] = {
      {"pnpm-lock.yaml", "pnpm"}, {"yarn.lock", "yarn"}, {"bun.lockb", "bun"}, {"bun.lock", "bun"},
      {"package-lock.json", "npm"},
  };
  std::error_code ec;
  for (const auto& [file, name] : locks) {
    if (fs::exists(dir / file, ec)) return name;
  }
  return "npm";
}

void package_scripts(const fs::path& dir, std::vector<Script>& out) {
  std::string text;
  if (!read_small(dir / "package.json", text)) return;
  // Kept in the file's order: the user wrote them so.
  auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("scripts") || !doc["scripts"].is_object()) return;
  const std::string run = runner(dir);
  for (const auto& [name, body] : doc["scripts"].items()) {
    if (!body.is_string() || name.empty()) continue;
    out.push_back({name, run + " run " + name, "package.json"});
  }
}

bool target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/';
}

void make_targets(const fs::path& dir, std::vector<Script>& out) {
  std::string text;
  bool found = false;
  // GNU make looks for its file in this same order, so the targets come from the one it would use.
  for (const char* name : {"GNUmakefile", "makefile", "Makefile"}) {
    if (read_small(dir / name, text)) {
      found = true;
      break;
    }
  }
  if (!found) return;
  std::set<std::string> seen;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Recipes start with a tab; comments, variables and rules with "=" or
    // patterns name no target a user runs.
    if (line.empty() || line[0] == '\t' || line[0] == ' ' || line[0] == '#' || line[0] == '.') continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    // Skips assignments such as "CC := cc", where the first colon is followed by "=".
    if (colon + 1 < line.size() && line[colon + 1] == '=') continue;
    const std::string head = line.substr(0, colon);
    // Catches assignments with a colon in the value: "URL = a:b" has the head "URL = a".
    if (head.find('=') != std::string::npos) continue;
    std::istringstream names(head);
    std::string name;
    // One rule may name several targets: "test lint: all" gives test and lint. A name is entered
    // in seen only once it has passed the character check, and a repeated one keeps its first
    // position.
    while (names >> name) {
      bool plain = true;
      for (char c : name) plain = plain && target_char(c);
      if (!plain || !seen.insert(name).second) continue;
      out.push_back({name, "make " + name, "Makefile"});
    }
  }
}

}  // namespace

std::vector<Script> scripts(const std::string& cwd) {
  std::vector<Script> out;
  if (cwd.empty()) return out;
  const fs::path dir(cwd);
  package_scripts(dir, out);
  make_targets(dir, out);
  return out;
}

}  // namespace morvalix::desktop::terminal
