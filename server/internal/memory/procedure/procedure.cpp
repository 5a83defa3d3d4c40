/*
 * Picks the commands worth remembering from a list of checks and words them as one sentence.
 * Commands keeps those that succeeded, hold no control characters, pass the secret scan and do
 * more than read; Text then formats such a list for a purpose. The read-only test splits a command
 * line into segments and looks at the program name in each, with readGit deciding for git by its
 * subcommand.
 */
#include "server/internal/memory/procedure/procedure.h"

#include <algorithm>
#include <array>

#include "server/internal/memory/safety/safety.h"

namespace morvalix::memory::procedure {

namespace {

constexpr std::array<std::string_view, 20> kReadCommands = {
    "ls", "cat", "pwd", "echo", "printf", "head", "tail", "less", "more", "wc",
    "find", "rg", "grep", "which", "whoami", "uname", "cd", "test", "[", "true"};
constexpr std::array<std::string_view, 8> kReadGitCommands = {"status", "diff", "log", "show",
                                                               "ls-files", "ls-tree", "rev-parse", "describe"};
// These options take the following word as their value, so readGit must step over both to reach
// the subcommand.
constexpr std::array<std::string_view, 4> kGitValueOptions = {"-C", "-c", "--git-dir", "--work-tree"};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::ranges::find(set, s) != set.end();
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, bool (*sep)(char)) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    // The pass at i == size closes the last piece. Empty pieces are dropped, so "&&" separates two
    // segments without adding an empty one between them.
    if (i == s.size() || sep(s[i])) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// C0 controls, DEL and the C1 controls (U+0080..U+009F, "\xC2\x80".."\xC2\x9F").
bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // In UTF-8 the C1 controls are two bytes starting with 0xC2. The second byte decides: C2 85 is
    // a control, C2 A7 is a printable sign.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

// The last path element of a program word: "/usr/bin/git" is "git".
std::string_view baseName(std::string_view w) {
  while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
  if (w.empty()) return ".";
  while (!w.empty() && w.back() == '/') w.remove_suffix(1);
  if (w.empty()) return "/";
  const auto slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

bool segmentReadOnly(std::string_view segment) {
  auto words = split(segment, space);
  // Skips variable assignments and the wrappers "env" and "command", so "FOO=1 env git status" is
  // judged as git. If nothing is left, no program is named and the segment counts as reading.
  auto first = std::ranges::find_if(words, [](std::string_view w) {
    return w.find('=') == std::string_view::npos && w != "env" && w != "command";
  });
  if (first == words.end()) return true;
  const std::string_view name = baseName(*first);
  // Plain git is absent from kReadCommands, so a git call that readGit turns down ends as not
  // read-only.
  if (name == "git" && readGit(std::vector<std::string_view>(first + 1, words.end()))) return true;
  return oneOf(kReadCommands, name);
}

}  // namespace

bool readGit(const std::vector<std::string_view>& words) {
  std::size_t i = 0;
  while (i < words.size() && words[i].starts_with('-')) {
    const bool takes_value = oneOf(kGitValueOptions, words[i]);
    ++i;
    // For "-C dir status" this passes over "dir", leaving "status" to be looked up. An option at
    // the very end leaves no subcommand, and the result is false.
    if (takes_value && i < words.size()) ++i;
  }
  return i < words.size() && oneOf(kReadGitCommands, words[i]);
}

bool readOnly(std::string_view command) {
  const auto segments = split(command, [](char c) { return c == ';' || c == '&' || c == '|'; });
  // One segment that does more than read is enough to keep the command: "cd app && make" is not
  // read-only because of "make". A command without segments counts as read-only.
  return std::ranges::all_of(segments, segmentReadOnly);
}

std::vector<std::string> Commands(const std::vector<Check>& checks) {
  std::vector<std::string> out;
  for (const auto& c : checks) {
    const std::string_view cmd = trimSpace(c.Command);
    // A check without an exit code is not taken as a success.
    if (!c.ExitCode || *c.ExitCode != 0) continue;
    if (!c.Result.empty() && c.Result != "passed") continue;
    // The control check comes before readOnly, which does not split at line feeds; a command
    // spanning several lines is dropped here.
    if (cmd.empty() || hasControl(cmd) || !safety::Scan(cmd) || readOnly(cmd)) continue;
    out.emplace_back(cmd);
  }
  // Sorting puts repeats side by side for unique and makes the result independent of the order of
  // the checks.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string Text(std::string_view purpose, const std::vector<std::string>& commands) {
  std::string_view label;
  if (purpose == "verify") label = "doğrulama";
  else if (purpose == "setup") label = "kurulum";
  // An unknown purpose or an empty list gives an empty string, so no sentence is left without a
  // label or commands.
  if (label.empty() || commands.empty()) return {};
  std::string out = "Bu projede " + std::string(label) + ": ";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) out += ", ";
    // For "setup" with "make deps" and "npm ci" the result is "Bu projede kurulum: `make deps`,
    // `npm ci`".
    out += "`" + commands[i] + "`";
  }
  return out;
}

}  // namespace morvalix::memory::procedure
