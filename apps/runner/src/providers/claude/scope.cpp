/*
 * Decides whether a tool request of a run may go ahead, by tool name, access level and the path it
 * touches. A path passes through relative_path, which resolves links and yields the part below the
 * run's working directory, or nothing when the path is refused. in_scope then matches that part
 * against the run's write patterns through Glob, and full_access combines these checks with the
 * run's permissions. The file system is read on each call and nothing is cached between calls.
 */
#include "apps/runner/src/providers/claude/scope.h"

#include <map>

#include "apps/runner/src/providers/claude/args.h"
#include "common/text/text.h"

namespace morvalix::runner::providers::claude {

namespace fs = std::filesystem;

namespace {

// Decodes to code points so that one '?' or one class consumes a whole character, not a byte. A
// step of at least 1 keeps the loop moving on undecodable input.
std::u32string runes(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto r = text::decode_rune(s, i);
    out.push_back(r.valid ? r.cp : U'\uFFFD');
    i += static_cast<std::size_t>(r.len > 0 ? r.len : 1);
  }
  return out;
}

// Backtracking matcher over positions in pattern and path. Each recursive call raises pi or si, so
// an entry is never asked for while still being computed, and the memo bounds the work to one step
// per pair of positions even with many stars.
struct Glob {
  std::u32string_view p, s;
  std::map<std::pair<std::size_t, std::size_t>, bool> memo;

  bool match(std::size_t pi, std::size_t si) {
    if (auto it = memo.find({pi, si}); it != memo.end()) return it->second;
    const bool r = step(pi, si);
    memo[{pi, si}] = r;
    return r;
  }

  bool step(std::size_t pi, std::size_t si) {
    if (pi == p.size()) return si == s.size();
    const char32_t c = p[pi];
    if (c == U'*') {
      const bool dbl = pi + 1 < p.size() && p[pi + 1] == U'*';
      const std::size_t after = pi + (dbl ? 2 : 1);
      if (match(after, si)) return true;
      if (dbl && after < p.size() && p[after] == U'/' && match(after + 1, si)) return true;
      if (si < s.size() && (dbl || s[si] != U'/')) return match(pi, si + 1);
      return false;
    }
    if (c == U'?') return si < s.size() && s[si] != U'/' && match(pi + 1, si + 1);
    if (c == U'[') {
      const auto close = p.find(U']', pi + 1);
      if (close == std::u32string_view::npos || si >= s.size() || s[si] == U'/') return false;
      std::size_t i = pi + 1;
      const bool negate = i < close && p[i] == U'^';
      if (negate) ++i;
      if (i == close && !negate) return false;  // empty class
      bool hit = false;
      while (i < close) {
        // A range needs a character on both sides of the dash; in "[a-]" the dash is compared
        // literally.
        if (i + 2 < close && p[i + 1] == U'-') {
          hit = hit || (s[si] >= p[i] && s[si] <= p[i + 2]);
          i += 3;
        } else {
          hit = hit || s[si] == p[i];
          ++i;
        }
      }
      if (hit == negate) return false;
      return match(close + 1, si + 1);
    }
    return si < s.size() && s[si] == c && match(pi + 1, si + 1);
  }
};

// A path that may not exist yet: existing ancestors through their links, the
// missing tail as written; a dangling link is refused.
std::optional<fs::path> resolve(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (!ec) return c;
  if (ec != std::errc::no_such_file_or_directory) return std::nullopt;
  if (fs::is_symlink(fs::symlink_status(p, ec))) return std::nullopt;
  // Ends the climb at the root or at a bare name. With only /w present, /w/new/a.txt climbs to /w,
  // then "new" and "a.txt" are appended on the way back.
  if (!p.has_parent_path() || !p.has_filename() || p.parent_path() == p) return std::nullopt;
  auto parent = resolve(p.parent_path());
  if (!parent) return std::nullopt;
  return *parent / p.filename();
}

// The prefix must already be in lower case, since only s is folded.
bool lower_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Yields a shared null for a missing key or a non-object, so lookups can be nested unchecked. The
// reference may point into v, which must outlive it.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

}  // namespace

bool glob_match(std::u32string_view pattern, std::u32string_view path) { return Glob{pattern, path, {}}.match(0, 0); }

std::optional<fs::path> relative_path(const contract::RunStart& run, std::string_view path) {
  if (path.starts_with("~") || path.starts_with("$") || lower_prefix(path, "file:")) return std::nullopt;
  if (!run.cwd) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(*run.cwd, ec);
  if (ec) return std::nullopt;
  const fs::path given(path);
  for (const auto& part : given) {
    // Refused before resolving, because resolve appends a missing tail unchanged and a ".." left
    // there would defeat the comparison by components below.
    if (part == "..") return std::nullopt;
  }
  auto resolved = resolve(given.is_absolute() ? given : root / given);
  if (!resolved) return std::nullopt;
  auto r = resolved->begin();
  // Compares whole components, so root /w/app does not contain /w/app2/x, as a plain string prefix
  // would.
  for (auto it = root.begin(); it != root.end(); ++it, ++r) {
    if (r == resolved->end() || *r != *it) return std::nullopt;
  }
  fs::path rel;
  for (; r != resolved->end(); ++r) {
    const std::string part = r->string();
    // Tested on the resolved path, so a link leading to one of these names is refused too, at any
    // depth below the root. Components of the root itself are not tested.
    if (part == ".git" || part == ".claude" || part == ".codex" || part == ".mcp.json" || part.starts_with(".env")) {
      return std::nullopt;
    }
    rel /= *r;
  }
  return rel;
}

bool in_worktree(const contract::RunStart& run, std::string_view path) { return relative_path(run, path).has_value(); }

bool in_scope(const contract::RunStart& run, std::string_view path) {
  auto rel = relative_path(run, path);
  if (!rel) return false;
  if (run.write_scope.empty()) return true;
  const std::u32string text = runes(rel->string());
  for (std::string_view pattern : run.write_scope) {
    if (pattern.size() >= 2 && pattern.starts_with("./")) pattern.remove_prefix(2);
    if (glob_match(runes(pattern), text)) return true;
  }
  return false;
}

bool full_access(const contract::RunStart& run, const json::Value& request) {
  if (run.access != contract::Access::full || advisory(run)) return false;
  const auto& tool = at(request, "tool_name");
  const std::string name = tool.is_string() ? tool.get<std::string>() : std::string();
  const auto& input = at(request, "input");
  if (name == "Bash") return run.may_shell() && at(input, "command").is_string();
  if (name == "Skill" || name.starts_with("mcp__")) return true;
  if (!at(request, "blocked_path").is_null() || !at(request, "blocked_url").is_null()) return false;
  const auto& file = at(input, "file_path");
  // Reading needs only a path inside the worktree, while Edit and Write must also fall within the
  // write scope.
  if (name == "Read") return run.selects_builtin("repo_read") && file.is_string() && in_worktree(run, file.get<std::string>());
  if (name == "Edit" || name == "Write") return run.may_edit() && file.is_string() && in_scope(run, file.get<std::string>());
  return false;
}

}  // namespace morvalix::runner::providers::claude
