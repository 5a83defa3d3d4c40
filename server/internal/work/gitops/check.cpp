/*
 * Decides whether the changes in a plan's tree stay within what a task and its assignee may write,
 * and commits that tree under the agent's identity. Check collects paths through Changes and tests
 * each one against the task's scope, the worker's scope, the fixed refusals and the tree boundary,
 * ending at the first path that fails. A scope entry is one pattern, and it is validated before
 * matching because the matching helpers index into it without bounds checks. Commit stages
 * whatever the tree holds and does not run Check itself, so that order is up to the caller.
 */
#include <algorithm>
#include <span>
#include <vector>

#include "common/jsonread/parse.h"
#include "common/text/text.h"
#include "server/internal/commitmsg/message.h"
#include "server/internal/work/gitops/gitops.h"
#include "server/internal/work/gitops/internal.h"
#include "server/internal/work/resources/resources.h"

namespace morvalix::work::gitops {
namespace {

// Keeps empty elements: "a//b" gives "a", "" and "b", and an empty string gives one empty element,
// so the result is never empty. The views point into the argument, which must outlive them.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = s.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// One character of a class: "-" and "]" must be escaped there.
bool class_char(std::string_view p, std::size_t& i) {
  // On success i stands past the character. Refusing a bare "-" or "]" is what makes "[]a]" and
  // "[a-]" invalid, and running off the end fails here too, so an unclosed class is caught.
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\' && ++i >= p.size()) return false;
  i += static_cast<std::size_t>(text::decode_rune(p, i).len);
  return true;
}

// Checks a one-element shell pattern: classes closed, not empty and made of
// characters or ranges, no backslash at the end.
bool valid_element_pattern(std::string_view p) {
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '\\') {
      if (++i >= p.size()) return false;
      ++i;
    } else if (p[i] == '[') {
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      int ranges = 0;
      for (;;) {
        // "]" closes the class only after at least one range, so "[]" falls through to class_char
        // and is refused.
        if (i < p.size() && p[i] == ']' && ranges > 0) break;
        if (!class_char(p, i)) return false;
        if (i < p.size() && p[i] == '-') {
          ++i;
          if (!class_char(p, i)) return false;
        }
        ++ranges;
      }
      ++i;
    } else {
      // Single byte steps are enough outside a class: in UTF-8 no byte of a longer character
      // equals "[" or a backslash.
      ++i;
    }
  }
  return true;
}

// Needs a validated pattern: p[i] is read unchecked, and a backslash must have a character after
// it.
char32_t pattern_char(std::string_view p, std::size_t& i) {
  if (p[i] == '\\') ++i;
  auto r = text::decode_rune(p, i);
  i += static_cast<std::size_t>(r.len);
  return r.cp;
}

// One pattern item that is not a star, at p[i], against the character at
// s[j]: on a match both indices move past it.
bool match_one(std::string_view p, std::size_t& i, std::string_view s, std::size_t& j) {
  // On a mismatch i may already have moved, so callers pass copies of their indices.
  if (j >= s.size()) return false;
  auto r = text::decode_rune(s, j);
  char c = p[i];
  if (c == '?') {
    ++i;
  } else if (c == '[') {
    ++i;
    bool negate = p[i] == '^';
    if (negate) ++i;
    bool hit = false;
    bool first = true;
    // The class is walked to its end even after a hit, so that i lands on the closing bracket.
    while (first || p[i] != ']') {
      first = false;
      char32_t lo = pattern_char(p, i);
      char32_t hi = lo;
      if (p[i] == '-') {
        ++i;
        hi = pattern_char(p, i);
      }
      if (lo <= r.cp && r.cp <= hi) hit = true;
    }
    ++i;
    // Covers both forms: "[ab]" against "c" has no hit and no negation, "[^ab]" against "b" has
    // both, and each fails.
    if (hit == negate) return false;
  } else if (pattern_char(p, i) != r.cp) {
    return false;
  }
  j += static_cast<std::size_t>(r.len);
  return true;
}

// Shell-style match of one path element; the pattern was validated. A
// mismatch goes back to the latest star only, which lets that star take one
// more byte: any earlier star could only have moved text the latest one can
// take as well, so the match stays linear in pattern times name instead of
// exponential in the number of stars.
bool match_element(std::string_view p, std::string_view s) {
  std::size_t i = 0, j = 0;
  std::size_t star_i = std::string_view::npos, star_j = 0;
  for (;;) {
    if (i < p.size() && p[i] == '*') {
      while (i < p.size() && p[i] == '*') ++i;
      // A trailing star takes whatever is left, including nothing, so "a*" matches "a".
      if (i == p.size()) return true;
      star_i = i;
      star_j = j;
      continue;
    }
    if (i == p.size() && j == s.size()) return true;
    std::size_t ni = i, nj = j;
    if (i < p.size() && match_one(p, ni, s, nj)) {
      i = ni;
      j = nj;
      continue;
    }
    if (star_i == std::string_view::npos || star_j >= s.size()) return false;
    i = star_i;
    // For "*a*b" against "xaab", the first star gives up "x" before "a" matches; the second star
    // then starts at index 2, takes the second "a", and "b" matches the end.
    j = ++star_j;
  }
}

// Whole-path match where "**" takes any number of elements. Each pair of
// positions is decided once (a table of pattern by path positions), so
// several "**" cannot make the search exponential.
bool match_elements(std::span<const std::string_view> pat, std::span<const std::string_view> path) {
  const std::size_t np = pat.size(), nq = path.size();
  // ok[i * (nq + 1) + j]: pat[i..] matches path[j..].
  std::vector<char> ok((np + 1) * (nq + 1), 0);
  auto at = [&](std::size_t i, std::size_t j) -> char& { return ok[i * (nq + 1) + j]; };
  // Nothing left on either side is a match. The other cells of this last row stay 0, since path
  // elements without a pattern element must fail.
  at(np, nq) = 1;
  // Filled from the end, because a cell reads only the row below it or the cell to its right.
  for (std::size_t i = np; i-- > 0;) {
    for (std::size_t j = nq + 1; j-- > 0;) {
      if (pat[i] == "**") {
        at(i, j) = at(i + 1, j) || (j < nq && at(i, j + 1));
      } else {
        at(i, j) = j < nq && at(i + 1, j + 1) && match_element(pat[i], path[j]);
      }
    }
  }
  return at(0, 0) != 0;
}

// An entry without glob characters admits the path itself and everything below it: "src" admits
// "src/a" but not "srcx/a", because the next character must be a slash.
bool allowed_by(std::string_view pattern, std::string_view path) {
  if (pattern == ".") return true;
  if (pattern.find_first_of("*?[") == std::string_view::npos && path.size() > pattern.size() &&
      path.starts_with(pattern) && path[pattern.size()] == '/') {
    return true;
  }
  auto pat = split(pattern);
  for (auto el : pat) {
    // One malformed element voids the whole entry, so "src/[.go" does not even admit a file of
    // that very name.
    if (!valid_element_pattern(el)) return false;
  }
  auto elements = split(path);
  return match_elements(pat, elements);
}

// Applies whatever the scope says, even ".", and at any depth: "config/.env" is refused as well as
// ".env".
bool forbidden(std::string_view path) {
  if (!local_path(path)) return true;
  for (auto el : split(path)) {
    if (el == ".git" || el == ".env" || el.starts_with(".env.")) return true;
  }
  return false;
}

bool test_file(std::string_view path) {
  for (std::string_view suffix : {"_test.go", ".test.ts", ".test.tsx", "_test.rs"}) {
    if (path.ends_with(suffix)) return true;
  }
  // The added slash lets a "tests" directory at the root match like a nested one, while
  // "contests/a" still does not.
  std::string slashed = "/" + std::string(path);
  return slashed.find("/tests/") != std::string::npos || slashed.find("/__tests__/") != std::string::npos;
}

// The assignee's record in the plan's team snapshot, if there is one.
Result<std::optional<store::Worker>> assignee(const store::Plan& plan, const std::string& id) {
  // An empty optional means no record was found, which has_scope later treats as no limit from the
  // worker. Malformed data is an error instead, so it cannot pass for a missing limit.
  if (plan.team_snapshot.empty() || id.empty()) return std::optional<store::Worker>();
  auto v = jsonread::parse(plan.team_snapshot);
  if (!v) return fail(v.error().wrap("team snapshot"));
  if (!v->is_object() || !v->contains("workers") || (*v)["workers"].is_null()) return std::optional<store::Worker>();
  const auto& workers = (*v)["workers"];
  if (!workers.is_array()) return fail(Error("team snapshot: workers is not a list"));
  for (const auto& w : workers) {
    if (!w.is_object() || !w.contains("id") || !w["id"].is_string() || w["id"].get<std::string>() != id) continue;
    auto worker = store::DecodeWorker(w);
    if (!worker) return fail(worker.error().wrap("team snapshot"));
    return std::optional<store::Worker>(std::move(*worker));
  }
  return std::optional<store::Worker>();
}

bool has_scope(const store::Worker* worker) {
  return worker != nullptr && worker->write_scope && !worker->write_scope->empty();
}

}  // namespace

void write_json(json::Writer& w, const TaskEvidence& e) {
  w.begin_object();
  if (!e.scope.empty()) w.member("scope", e.scope);
  if (!e.detail.empty()) w.member("detail", e.detail);
  w.end_object();
}

bool Allowed(const std::vector<std::string>& scope, std::string_view path) {
  return std::ranges::any_of(scope, [&](const std::string& p) { return allowed_by(p, path); });
}

bool RootLock(const std::vector<std::string>& scope, std::string_view path) {
  return resources::RootLock(scope, path);
}

// The worker's scope filters only the lock files added here; the task's own entries are kept as
// they are.
std::vector<std::string> TaskScope(const contract::Task& task, const store::Worker* worker) {
  std::vector<std::string> out = task.write_scope;
  for (auto& l : resources::Locks(task.write_scope)) {
    if (!has_scope(worker) || Allowed(*worker->write_scope, l)) out.push_back(std::move(l));
  }
  return out;
}

Result<std::set<std::string>> Changes(const Context& ctx, const store::PlanWork& work, const std::string& base) {
  // The base becomes a git argument, where a value with leading dashes would be read as an option.
  if (!plain_revision(base)) return fail(Error("changes: invalid base " + text::quote(base)));
  // The first diff sees tracked files in the tree, the second sees staged content even if the tree
  // copy was put back, and the last finds untracked files that are not ignored. Without rename
  // detection a moved file is listed under both names, so both have to be in scope.
  const std::vector<std::vector<std::string>> commands = {
      {"diff", "--name-only", "-z", "--no-renames", base, "--"},
      {"diff", "--cached", "--name-only", "-z", "--no-renames", base, "--"},
      {"ls-files", "--others", "--exclude-standard", "-z"},
  };
  std::set<std::string> out;
  for (const auto& args : commands) {
    auto listed = WorkGit(ctx, work, args);
    if (!listed) return fail(listed.error());
    for (auto& p : nulPaths(*listed)) out.insert(std::move(p));
  }
  return out;
}

// A violation is a successful result with evidence; an error means that the check could not be
// carried out. Paths come from an ordered set, so the first one reported is the same on each run.
Result<ScopeCheck> Check(const Context& ctx, const store::Plan& plan, const contract::Task& task, const std::string& base) {
  if (!plan.work) return fail(Error("scope check: plan has no tree"));
  const store::PlanWork& work = *plan.work;
  auto changed = Changes(ctx, work, base);
  if (!changed) return fail(changed.error());
  auto worker = assignee(plan, task.assignee);
  if (!worker) return fail(worker.error());
  const store::Worker* w = *worker ? &**worker : nullptr;

  ScopeCheck out;
  auto outside = [&](const std::string& path) {
    out.evidence = TaskEvidence{"outside_scope", path};
    return out;
  };
  for (const auto& path : *changed) {
    // A root lock file may follow from the task's scope without being listed, but the worker's
    // scope must still admit it by its own entries.
    const bool in_task = Allowed(task.write_scope, path) || RootLock(task.write_scope, path);
    const bool in_worker = !has_scope(w) || Allowed(*w->write_scope, path);
    if (!in_task || !in_worker || forbidden(path)) return outside(path);
    const std::string full = join_path(work.worktree, path);
    if (!SafePath(work.worktree, full)) return outside(path);
    if (!test_file(path)) continue;
    // Any failure of the lookup counts as "not there at base".
    if (!git(ctx, work.worktree, {}, {"cat-file", "-e", base + ":" + path})) continue;
    auto there = lexists(full);
    if (there && !*there) {
      out.evidence = TaskEvidence{"test_deleted", path};
      return out;
    }
    out.changed_tests.push_back(path);
  }
  out.evidence = TaskEvidence{"ok", ""};
  return out;
}

std::vector<std::string> merge_args() {
  // The -c options belong before the git subcommand, so callers put this list first.
  return {"-c", "user.name=" + std::string(kAgentName), "-c", "user.email=" + std::string(kAgentEmail)};
}

Result<store::WorkCommit> Commit(const Context& ctx, const store::Plan& plan, const contract::Task& task,
                                 const std::string& message) {
  if (!plan.work) return fail(Error("task commit: plan has no tree"));
  const std::string fallback = task.id + ": " + task.title + " [plan " + plan.id + "]";
  const std::string msg = commitmsg::Format(message, fallback, plan.id, task.id);
  // Stages deletions and new files as well as edits; ignored files stay out.
  if (auto added = WorkGit(ctx, *plan.work, {"add", "--all", "--", "."}); !added) return fail(added.error());
  const std::vector<std::string> commit = {"-c",
                                           "user.name=" + std::string(kAgentName),
                                           "-c",
                                           "user.email=" + std::string(kAgentEmail),
                                           "commit",
                                           "--allow-empty",
                                           "--author=" + std::string(kAgentName) + " <" + std::string(kAgentEmail) + ">",
                                           "-m",
                                           msg};
  // Without --allow-empty git would fail for a task that changed nothing. The id must be read
  // after this step, when HEAD is the new commit.
  if (auto made = WorkGit(ctx, *plan.work, commit); !made) return fail(made.error());
  auto head = WorkGit(ctx, *plan.work, {"rev-parse", "HEAD"});
  if (!head) return fail(head.error());
  return store::WorkCommit{*head, task.id, msg};
}

}  // namespace morvalix::work::gitops
