/*
 * Turns a run's role and access into concrete limits: which paths a tool may touch, which Codex
 * settings apply, which Claude requests full access covers, and which files should stay
 * unreadable. The path checks rest on resolve_path(), which follows links before anything is
 * compared; relative_path() uses it to confine a path to the worktree, and in_scope() adds the
 * run's write patterns. Nothing is kept between calls: the run, the environment and the disk are
 * read afresh, so the same path can get another answer after a link changes.
 */
#include "apps/runner/src/providers/role_tools.h"
#include "apps/runner/src/providers/members.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "common/runtime/instance.h"
#include "common/text/text.h"

namespace morvalix::runner::providers::role_tools {

namespace fs = std::filesystem;
using contract::Access;
using contract::RoleName;
using contract::RunStart;

namespace {

using providers::at;

// Credentials under the user's home a sandboxed tool must not read.
constexpr std::string_view kHomeSecrets[] = {
    ".ssh",           ".aws",           ".gnupg", ".kube",           ".netrc",
    ".git-credentials", ".config/gh",   ".config/gcloud", ".azure", ".codex/auth.json",
    ".claude/.credentials.json", "Library/Keychains",
    // Linux's own stores: the desktop keyrings (GNOME, KDE), pass, Docker and PostgreSQL logins.
    ".local/share/keyrings", ".local/share/kwalletd", ".password-store", ".docker/config.json", ".pgpass",
};

// Files of an instance data folder that hold the product's records and keys.
constexpr std::string_view kInstanceSecrets[] = {
    "morvalix.db", "morvalix.db-wal", "morvalix.db-shm", "connection.json", "browser", "backups", "stt.json",
};

// Decodes to code points so that ? and [...] in a pattern match one character, not one byte.
// Invalid input becomes U+FFFD, and the index moves by at least one byte so that the loop ends.
std::u32string runes(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto r = text::decode_rune(s, i);
    out.push_back(r.valid ? r.cp : U'\uFFFD');
    i += static_cast<std::size_t>(r.len > 0 ? r.len : 1);
  }
  return out;
}

// Matches p from pi against s from si and remembers the result of each pair. Without the memo, a
// pattern with several stars would try the same pairs again and again, with exponential cost. p
// and s are views, so their text must outlive the matcher.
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
      // One star stays within a path segment, two also cross slashes. The star is first tried as
      // empty; failing that, it takes one character and stays in place for the next.
      const bool dbl = pi + 1 < p.size() && p[pi + 1] == U'*';
      const std::size_t after = pi + (dbl ? 2 : 1);
      if (match(after, si)) return true;
      if (dbl && after < p.size() && p[after] == U'/' && match(after + 1, si)) return true;
      if (si < s.size() && (dbl || s[si] != U'/')) return match(pi, si + 1);
      return false;
    }
    if (c == U'?') return si < s.size() && s[si] != U'/' && match(pi + 1, si + 1);
    if (c == U'[') {
      // The first ] closes the class, so ] cannot be a member, and an unclosed class matches
      // nothing. A class never matches a slash, even when negated.
      const auto close = p.find(U']', pi + 1);
      if (close == std::u32string_view::npos || si >= s.size() || s[si] == U'/') return false;
      std::size_t i = pi + 1;
      const bool negate = i < close && p[i] == U'^';
      if (negate) ++i;
      if (i == close && !negate) return false;  // empty class
      bool hit = false;
      while (i < close) {
        // A dash forms a range only with a character on each side: [a-c] takes a, b and c, while
        // [a-] takes a or a plain dash.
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
std::optional<fs::path> resolve_path(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (!ec) return c;
  // Only a missing path is worked out from its parent. Other errors, such as denied permission or
  // a loop of links, refuse it.
  if (ec != std::errc::no_such_file_or_directory) return std::nullopt;
  // canonical() reports a dangling link as missing too. Keeping its name as written would hide
  // where a write through it ends up.
  if (fs::is_symlink(fs::symlink_status(p, ec))) return std::nullopt;
  // These cases end the recursion. With only /ws existing, /ws/a/b climbs to /ws and then gets a
  // and b appended; a missing path with a trailing slash has no filename and is refused.
  if (!p.has_parent_path() || !p.has_filename() || p.parent_path() == p) return std::nullopt;
  auto parent = resolve_path(p.parent_path());
  if (!parent) return std::nullopt;
  return *parent / p.filename();
}

// Only s is lowered, so prefix must be given in lower case.
bool lower_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool glob_match(std::u32string_view pattern, std::u32string_view path) { return Glob{pattern, path, {}}.match(0, 0); }

std::optional<fs::path> relative_path(const contract::RunStart& run, std::string_view path) {
  // A shell or tool may expand these forms to a place other than the literal name checked here.
  if (path.starts_with("~") || path.starts_with("$") || lower_prefix(path, "file:")) return std::nullopt;
  if (!run.cwd) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(*run.cwd, ec);
  if (ec) return std::nullopt;
  const fs::path given(path);
  // Refused even where it would stay inside, as in src/../a.txt, and before links are followed,
  // since a link can change what the parent is.
  for (const auto& part : given) {
    if (part == "..") return std::nullopt;
  }
  auto resolved = resolve_path(given.is_absolute() ? given : root / given);
  if (!resolved) return std::nullopt;
  // Compared part by part: /work/app2 is not inside /work/app, although the text begins the same.
  auto r = resolved->begin();
  for (auto it = root.begin(); it != root.end(); ++it, ++r) {
    if (r == resolved->end() || *r != *it) return std::nullopt;
  }
  fs::path rel;
  for (; r != resolved->end(); ++r) {
    // Tested at every depth below the root and on the resolved path, so a link to .git is caught
    // under its real name. The prefix test also covers names such as .env.local.
    const std::string part = r->string();
    if (part == ".git" || part == ".claude" || part == ".codex" || part == ".mcp.json" || part.starts_with(".env")) {
      return std::nullopt;
    }
    rel /= *r;
  }
  // The root itself gives an empty path, which is still a value, so in_worktree() accepts it.
  return rel;
}

bool in_worktree(const contract::RunStart& run, std::string_view path) { return relative_path(run, path).has_value(); }

bool in_scope(const contract::RunStart& run, std::string_view path) {
  auto rel = relative_path(run, path);
  if (!rel) return false;
  // No patterns means the whole worktree. Otherwise one match is enough, and a leading ./ is cut
  // from the pattern because the relative path does not carry one.
  if (run.write_scope.empty()) return true;
  const std::u32string text = runes(rel->string());
  for (std::string_view pattern : run.write_scope) {
    if (pattern.size() >= 2 && pattern.starts_with("./")) pattern.remove_prefix(2);
    if (glob_match(runes(pattern), text)) return true;
  }
  return false;
}

std::optional<fs::path> resolve(const fs::path& p) { return resolve_path(p); }

bool reading_role(const RunStart& run) {
  return run.role && (run.role->name == RoleName::analyst || run.role->name == RoleName::consult);
}

void prepare(RunStart& run) { run.restrict_read_only_role(); }
bool can_bash(const RunStart& run) { return run.may_shell(); }
bool can_edit(const RunStart& run) { return run.may_edit(); }
bool selected(const RunStart& run, std::string_view builtin) { return run.selects_builtin(builtin); }

std::string path_text(const fs::path& p) {
  // Valid text passes unchanged; otherwise each byte that cannot be decoded becomes U+FFFD and the
  // rest is kept.
  const std::string& raw = p.native();
  if (text::valid_utf8(raw)) return raw;
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    auto r = text::decode_rune(raw, i);
    text::append_utf8(out, r.valid ? r.cp : U'\uFFFD');
    i += static_cast<std::size_t>(r.valid ? r.len : 1);
  }
  return out;
}

// The keys are dotted setting names in one flat object, not nested ones. Null means that the run
// carries no role tools and so has no overrides.
json::Value codex_config(const RunStart& run) {
  if (!run.role_tools) return nullptr;
  auto has = [&](std::string_view b) { return run.selects_builtin(b); };
  json::Value c = json::Value::object();
  // Selecting the builtin is not enough: shell here and editing below also need the run's access
  // to be set.
  const bool shell = run.access.has_value() && has("bash");
  c["features.shell_tool"] = shell;
  c["features.view_image"] = has("repo_read");
  c["web_search"] = has("web_fetch") ? "live" : "disabled";
  if (has("repo_read") && run.mcp) {
    for (std::string_view tool : {"repo_read", "repo_list"}) {
      c["mcp_servers." + std::string(kProductServer) + ".tools." + std::string(tool) + ".approval_mode"] = "approve";
    }
  }
  // The sandbox is only ever narrowed here; when editing is allowed the key is left out.
  if (!(run.access.has_value() && has("edit"))) c["sandbox_mode"] = "read-only";
  const auto& skills = run.role_tools->skills.names;
  // An unset skill list means no selection was made, which differs from an empty one. The
  // temporary folders are excluded only for an explicitly empty list with neither MCP nor shell.
  if (skills && skills->empty() && !run.mcp && !shell) {
    c["sandbox_workspace_write.exclude_slash_tmp"] = true;
    c["sandbox_workspace_write.exclude_tmpdir_env_var"] = true;
  }
  // Must follow the settings above: repo_read may have set features.view_image to true, and for a
  // reading role this turns it off again.
  if (reading_role(run)) {
    for (std::string_view f : {"features.view_image", "features.browser_use", "features.browser_use_external",
                               "features.computer_use"}) {
      c[std::string(f)] = false;
    }
  }
  return c;
}

std::vector<std::filesystem::path> instance_files() {
  std::vector<std::filesystem::path> out;
  // An unset variable arrives as an empty path and is dropped, as is a relative one. Normalising
  // first lets the text comparison find duplicates, and the order of first addition is kept.
  auto add = [&out](std::filesystem::path p) {
    if (p.empty() || !p.is_absolute()) return;
    p = p.lexically_normal();
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  auto env_path = [](const char* name) -> std::filesystem::path {
    const char* v = std::getenv(name);
    return v != nullptr ? std::filesystem::path(v) : std::filesystem::path();
  };
  if (auto self = runtime::Instance::current()) {
    // The other installation sits in the same configuration folder; an agent
    // of one must not read the other's records either.
    std::vector<runtime::Instance> all = {*self};
    if (auto other = runtime::Instance::resolve(self->name == "dev" ? "stable" : "dev", self->data_dir.parent_path())) {
      all.push_back(*other);
    }
    for (const auto& inst : all) {
      for (auto f : kInstanceSecrets) add(inst.data_dir / f);
    }
    add(self->connection_path());
  }
  // Where the server is told to keep them instead.
  add(env_path("MORVALIX_CONNECTION_FILE"));
  add(env_path("MORVALIX_STT_FILE"));
  if (auto db = env_path("DATABASE_PATH"); !db.empty()) {
    add(db);
    // SQLite keeps recent writes in the -wal file beside the database, so listing the database
    // alone would leave records out.
    add(db.string() + "-wal");
    add(db.string() + "-shm");
  }
  return out;
}

std::vector<std::string> unreadable(const std::vector<std::filesystem::path>& instance_files) {
  std::vector<std::string> out;
  // Home entries keep a literal ~/ and are not expanded here, while the instance files are
  // absolute.
  for (auto h : kHomeSecrets) out.push_back("~/" + std::string(h));
  for (const auto& f : instance_files) out.push_back(path_text(f));
  return out;
}

std::vector<std::string> unreadable() { return unreadable(instance_files()); }

std::vector<std::string> docker_sockets() {
  std::vector<std::string> candidates = {"/var/run/docker.sock"};
  if (const char* home = std::getenv("HOME")) {
    candidates.push_back((std::filesystem::path(home) / ".docker/run/docker.sock").string());
    candidates.push_back((std::filesystem::path(home) / ".orbstack/run/docker.sock").string());
  }
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    std::error_code ec;
    auto real = std::filesystem::canonical(c, ec);
    // A socket that cannot be resolved stays listed under its plain name, so it is covered even if
    // it appears later.
    out.push_back(ec ? c : real.string());
  }
  // Links can lead two candidates to one socket. unique() drops only neighbouring duplicates, so
  // the sort must come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// With available a, b, c and a selection of b, x, this adds a and c to disabled and returns x as
// missing. No selection leaves disabled alone; an empty one disables everything available.
std::vector<std::string> merge(std::vector<std::string>& disabled, const contract::ToolSelection& selection,
                               const std::vector<std::string>& available) {
  if (!selection.names) return {};
  const auto& chosen = *selection.names;
  for (const auto& name : available) {
    const bool selected = std::find(chosen.begin(), chosen.end(), name) != chosen.end();
    if (!selected && std::find(disabled.begin(), disabled.end(), name) == disabled.end()) disabled.push_back(name);
  }
  std::vector<std::string> missing;
  for (const auto& name : chosen) {
    if (std::find(available.begin(), available.end(), name) == available.end()) missing.push_back(name);
  }
  return missing;
}

// Unlike relative_path(), this takes absolute paths only and bars no names such as .git. The
// resolved path is compared with each root as given, so a root must be in canonical form to match.
bool in_cache(const RunStart& run, std::string_view path) {
  if (run.tool_cache_roots.empty()) return false;
  const fs::path given(path);
  if (!given.is_absolute()) return false;
  for (const auto& part : given) {
    if (part == "..") return false;
  }
  auto resolved = resolve_path(given);
  if (!resolved) return false;
  for (const auto& root : run.tool_cache_roots) {
    const fs::path r(root);
    auto it = resolved->begin();
    bool under = true;
    for (const auto& part : r) {
      if (it == resolved->end() || *it != part) {
        under = false;
        break;
      }
      ++it;
    }
    if (under) return true;
  }
  return false;
}

bool full_access_claude(const RunStart& run, const json::Value& request) {
  if (run.access != Access::full || reading_role(run)) return false;
  const auto& tool = at(request, "tool_name");
  const std::string name = tool.is_string() ? tool.get<std::string>() : std::string();
  const auto& input = at(request, "input");
  if (name == "Bash") return run.may_shell() && at(input, "command").is_string();
  // Shell, skill and MCP requests are settled before the blocked fields are looked at; the file
  // tools below pass only when both fields are null.
  if (name == "Skill" || name.starts_with("mcp__")) return true;
  if (!at(request, "blocked_path").is_null() || !at(request, "blocked_url").is_null()) return false;
  const auto& file = at(input, "file_path");
  // Reading may reach the whole worktree, while Edit and Write must fit the write scope or a tool
  // cache. Other tool names fall through to false.
  if (name == "Read") return run.selects_builtin("repo_read") && file.is_string() && in_worktree(run, file.get<std::string>());
  if (name == "Edit" || name == "Write") return run.may_edit() && scoped_file(run, input);
  return false;
}

bool scoped_file(const RunStart& run, const json::Value& input) {
  const auto& file = at(input, "file_path");
  if (!file.is_string()) return false;
  const std::string p = file.get<std::string>();
  return in_scope(run, p) || in_cache(run, p);
}

// Collects both ends of a move, so a.txt renamed to b.txt yields both names. One malformed entry
// voids the whole list, since skipping it would leave a path unchecked; an empty array gives an
// empty list.
std::optional<std::vector<std::string>> change_paths(const json::Value& changes) {
  if (!changes.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& c : changes) {
    const auto& path = at(c, "path");
    if (!path.is_string()) return std::nullopt;
    out.push_back(path.get<std::string>());
    const auto& move = at(at(c, "kind"), "move_path");
    if (move.is_null()) continue;
    if (!move.is_string()) return std::nullopt;
    out.push_back(move.get<std::string>());
  }
  return out;
}

}  // namespace morvalix::runner::providers::role_tools
