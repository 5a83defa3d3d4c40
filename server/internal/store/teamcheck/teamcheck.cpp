/*
 * Checks a team rule by rule and returns the code of the first rule that fails. Validate walks the
 * workers in order, then compares role counts, then checks the settings; ValidateV2 runs all of
 * that before its own role and hand-off rules. Each worker is completed just before it is checked,
 * so a team refused halfway has its earlier workers already changed. Apart from the caller's team,
 * the code touches only constant tables.
 */
#include "server/internal/store/teamcheck/teamcheck.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <unicode/unistr.h>

namespace morvalix::store::teamcheck {
namespace {

const std::set<std::string, std::less<>> kRoles = {"lead", "developer", "reviewer", "analyst", "qa", "custom"};
const std::set<std::string, std::less<>> kColors = {"green", "blue", "violet", "pink", "mint", "sand", "coral"};
// The empty entry makes a worker without an avatar valid. The color table has no such entry, so a
// color is required.
const std::set<std::string, std::less<>> kAvatars = {"",       "glyph",  "male_person", "female_person",
                                                     "female_adventurer", "male_adventurer", "robot", "zombie"};
const std::set<std::string, std::less<>> kSpecialties = {"backend", "frontend", "general"};
const std::set<std::string, std::less<>> kPermissions = {"read_only", "ask", "edits", "full"};
const std::set<std::string, std::less<>> kBuiltinTools = {"repo_read", "edit", "bash", "browser", "web_fetch"};
// Keyed by role, except that developers are looked up by specialty: "general" gives "Developer".
// There is no entry for custom workers, which must bring their own name.
const std::map<std::string, std::string, std::less<>> kDefaultNames = {
    {"lead", "Lead"},       {"reviewer", "Reviewer"}, {"analyst", "Scout"},     {"qa", "QA"},
    {"backend", "Backend developer"}, {"frontend", "Frontend developer"}, {"general", "Developer"}};
constexpr std::string_view kForbiddenEffort = "ultra";

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). "ç" is C3 A7, so it counts
// once, and limits are in characters rather than bytes.
std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool blank(std::string_view s) { return trim(s).empty(); }

// Full Unicode case folding, used as the comparison key for names: "Lead" and "lead" give the same
// key and so collide.
std::string fold(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .foldCase()
      .toUTF8String(out);
  return out;
}

// The trimmed name if there is one, otherwise the default. An empty result, as for an unnamed
// custom worker or a developer with an unknown specialty, is refused later by valid_worker.
std::string worker_name(const Worker& w) {
  auto name = trim(w.name);
  if (!name.empty()) return std::string(name);
  if (w.role == "custom") return {};
  const std::string& key = w.role == "developer" ? w.specialty : w.role;
  auto it = kDefaultNames.find(key);
  return it == kDefaultNames.end() ? std::string() : it->second;
}

// With `all` set the name list is not looked at.
bool valid_names(const Selection& s) {
  if (s.all) return true;
  if (s.names.size() > kMaxSelectionNames) return false;
  return std::all_of(s.names.begin(), s.names.end(), [](const std::string& n) {
    // The explicit length 6 is needed because the set contains a NUL; without it the view would
    // end there and "*", "(" and ")" would go unchecked.
    return !blank(n) && n.size() <= kMaxSelectionNameBytes && n.find_first_of(std::string_view("\r\n\0*()", 6)) ==
                                                                  std::string::npos;
  });
}

bool valid_tools(const std::optional<Tools>& tools) {
  if (!tools) return false;
  if (!valid_names(tools->mcp) || !valid_names(tools->skills)) return false;
  // Inserting into the set tells whether the tool was already listed, so a repeated tool fails
  // like an unknown one.
  std::set<std::string, std::less<>> seen;
  for (const auto& t : tools->builtin) {
    if (!kBuiltinTools.contains(t) || !seen.insert(t).second) return false;
  }
  return true;
}

bool has_tool(const Worker& w, std::string_view tool) {
  return w.tools && std::find(w.tools->builtin.begin(), w.tools->builtin.end(), tool) != w.tools->builtin.end();
}

// The lists are compared whole, so order counts: "web_fetch" before "repo_read" is refused.
bool scout_tools(const Worker& w) {
  if (!w.tools) return false;
  const auto& b = w.tools->builtin;
  return b == std::vector<std::string>{"repo_read"} || b == std::vector<std::string>{"repo_read", "web_fetch"};
}

bool valid_copies(const std::optional<std::int64_t>& c) { return c && *c >= 1 && *c <= kMaxCopies; }

// Role-specific rules, called last by valid_worker. It relies on Defaults() having run, because
// missing tools or a custom worker without copies fail here.
bool valid_role(const Worker& w) {
  if (w.role == "analyst" && (w.permission != "read_only" || !scout_tools(w))) return false;
  if (!kPermissions.contains(w.permission)) return false;
  if (!valid_tools(w.tools)) return false;
  // The edit tool and the permission must agree: "read_only" and "ask" cannot go with it.
  if (has_tool(w, "edit") && w.permission != "edits" && w.permission != "full") return false;
  if (code_points(w.description) > kMaxDescription || w.description.find_first_of("\r\n") != std::string::npos) {
    return false;
  }
  // Custom workers return here, before the paused check, which makes them the only role that may
  // be paused.
  if (w.role == "custom") return !blank(w.description) && !blank(w.instructions) && valid_copies(w.copies);
  if (w.paused) return false;
  // Copies are optional for the built-in roles, but when present, even as 1, only developers and
  // QA may have them.
  if (w.copies) return (w.role == "developer" || w.role == "qa") && valid_copies(w.copies);
  return true;
}

// Developers must name a known specialty, while custom workers may leave it empty. Every other
// role must have neither a specialty nor a write-scope entry.
bool valid_specialty(const Worker& w) {
  const bool scoped = w.role == "developer" || w.role == "custom";
  if (!scoped) return w.specialty.empty() && (!w.write_scope || w.write_scope->empty());
  if (w.role == "developer" && !kSpecialties.contains(w.specialty)) return false;
  if (w.role == "custom" && !w.specialty.empty() && !kSpecialties.contains(w.specialty)) return false;
  if (!w.write_scope) return true;
  if (w.write_scope->size() > kMaxWriteScope) return false;
  return std::none_of(w.write_scope->begin(), w.write_scope->end(), [](const std::string& g) { return badGlob(g); });
}

bool valid_worker(const Worker& w, const Known& known) {
  if (!kRoles.contains(w.role)) return false;
  // Without a `known` function any non-empty provider passes; with one, its answer alone decides.
  if (known ? !known(w.provider) : w.provider.empty()) return false;
  if (w.effort == kForbiddenEffort) return false;
  if (code_points(w.instructions) > kMaxInstructions) return false;
  if (w.name.empty() || code_points(w.name) > kMaxName) return false;
  if (!kColors.contains(w.color)) return false;
  if (w.glyph < 0 || w.glyph > kMaxGlyph) return false;
  if (!kAvatars.contains(w.avatar)) return false;
  if (!valid_specialty(w)) return false;
  return valid_role(w);
}

std::map<std::string, int, std::less<>> role_counts(const Team& t) {
  std::map<std::string, int, std::less<>> n;
  for (const auto& w : t.workers) ++n[w.role];
  return n;
}

// Looks the role up with find, so a role nobody holds counts as 0 without adding an entry.
int count(const std::map<std::string, int, std::less<>>& n, std::string_view role) {
  auto it = n.find(role);
  return it == n.end() ? 0 : it->second;
}

// Exactly one without optional roles, at most one with them.
bool one_of(int n, bool optional) { return optional ? n <= 1 : n == 1; }

// Fills in and checks the workers one at a time, so the first bad worker decides the code,
// whatever is wrong with later ones.
std::string valid_workers(Team& team, const Known& known) {
  // Checked before any worker is touched: 18 workers give this code even if some are invalid
  // themselves.
  if (team.workers.size() > kMaxWorkers) return "workers_invalid";
  const bool optional = team.settings.experiment_optional_roles;
  std::set<std::string, std::less<>> names, ids;
  for (auto& w : team.workers) {
    w.Defaults();
    // Tested ahead of the general check so that this effort gets its own code instead of
    // "worker_invalid".
    if (w.effort == kForbiddenEffort) return "effort_unsupported";
    // The resolved name is stored before the uniqueness test, so default names take part in it:
    // two unnamed backend developers clash.
    w.name = worker_name(w);
    const bool fresh_name = names.insert(fold(w.name)).second;
    // Workers without an id are not compared with each other; only repeated non-empty ids clash.
    const bool fresh_id = w.id.empty() || ids.insert(w.id).second;
    if (!valid_worker(w, known) || !fresh_name || !fresh_id) return "worker_invalid";
  }
  auto n = role_counts(team);
  if (count(n, "lead") != 1) return "lead_required";
  if (count(n, "developer") == 0) return "developer_required";
  // Any QA or analyst, or the optional-roles setting, selects the current layout, where a reviewer
  // is refused. Lead, developer and QA therefore gives "analyst_required", while lead and
  // developer alone falls to the older layout and gives "reviewer_required".
  if (optional || count(n, "qa") > 0 || count(n, "analyst") > 0) {
    if (count(n, "reviewer") > 0) return "reviewer_removed";
    if (!one_of(count(n, "analyst"), optional)) return "analyst_required";
    if (!one_of(count(n, "qa"), optional)) return "qa_required";
  } else if (count(n, "reviewer") == 0) {
    return "reviewer_required";
  }
  return {};
}

bool valid_settings(const TeamSettings& s) {
  if (s.handoff_limit < 0 || s.handoff_limit > 200) return false;
  if (s.fix_rounds < 0 || s.fix_rounds > 5) return false;
  if (s.max_runs_per_plan < 1 || s.max_runs_per_plan > 200) return false;
  // No budget is fine, but a given budget must be positive; 0 does not mean unlimited.
  return !s.token_budget_per_plan || *s.token_budget_per_plan > 0;
}

// Whether the pattern is a well-formed glob: "*", "?", bracket classes with
// ranges and a leading "^", backslash escapes.
bool well_formed(std::string_view p) {
  std::size_t i = 0;
  // One class character, escaped or not; false at "-", "]" or the end.
  auto class_char = [&]() {
    if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
    if (p[i] == '\\') {
      ++i;
      if (i >= p.size()) return false;
    }
    ++i;
    while (i < p.size() && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) ++i;  // rest of a UTF-8 sequence
    return true;
  };
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      // Skips the backslash and one byte. If the escaped character is longer, its remaining bytes
      // pass as ordinary ones, since continuation bytes never equal "\" or "[".
      i += 2;
    } else if (c == '[') {
      ++i;
      if (i < p.size() && p[i] == '^') ++i;
      int ranges = 0;
      while (true) {
        // "]" closes the class only after at least one range. In "[]a]" it comes first, so
        // class_char refuses it and the pattern fails.
        if (i < p.size() && p[i] == ']' && ranges > 0) {
          ++i;
          break;
        }
        // This also ends the loop on an unclosed class: in "[abc" the call after "c" finds the end
        // of the pattern and returns false.
        if (!class_char()) return false;
        if (i < p.size() && p[i] == '-') {
          // A range needs both ends, so "[a-]" is malformed.
          ++i;
          if (!class_char()) return false;
        }
        ++ranges;
      }
    } else {
      ++i;
    }
  }
  return true;
}

}  // namespace

bool badGlob(std::string_view entry) {
  if (blank(entry)) return true;
  if (entry.front() == '/' || entry.front() == '\\') return true;
  if (entry.size() >= 2 && entry[1] == ':') return true;
  std::size_t start = 0;
  // Runs one step past the last byte so that the final piece is compared too. Both slashes
  // separate pieces, so "a\..\b" is caught as well as "a/../b". Pieces must match whole:
  // ".gitignore" is not ".git".
  for (std::size_t i = 0; i <= entry.size(); ++i) {
    if (i == entry.size() || entry[i] == '/' || entry[i] == '\\') {
      auto piece = entry.substr(start, i - start);
      if (piece == ".." || piece == ".git") return true;
      start = i + 1;
    }
  }
  return !well_formed(entry);
}

std::string Validate(Team& team, const Known& known) {
  if (auto code = valid_workers(team, known); !code.empty()) return code;
  if (!valid_settings(team.settings)) return "settings_invalid";
  return {};
}

std::string ValidateV2(Team& team, const Known& known, bool dev) {
  const bool optional = team.settings.experiment_optional_roles;
  // Refused before Validate runs, so the workers are left as they came.
  if (optional && !dev) return "experiment_dev_only";
  if (auto code = Validate(team, known); !code.empty()) return code;
  // Validate still accepts the older layout with a reviewer, so the role rules are applied again
  // here in their strict form.
  auto n = role_counts(team);
  if (count(n, "reviewer") > 0) return "reviewer_removed";
  if (!one_of(count(n, "analyst"), optional)) return "analyst_required";
  if (!one_of(count(n, "qa"), optional)) return "qa_required";
  // Collected in a pass of its own because a worker may hand off to one listed after it.
  std::set<std::string, std::less<>> member_ids;
  for (const auto& w : team.workers) {
    if (!w.id.empty()) member_ids.insert(w.id);
  }
  for (const auto& w : team.workers) {
    if (!w.handoff_to) continue;
    std::set<std::string, std::less<>> seen;
    for (const auto& target : *w.handoff_to) {
      if (!seen.insert(target).second) return "handoff_invalid";
      // A target is "*", a role someone holds, or a member id. With optional roles, "qa" and
      // "analyst" are accepted even when nobody holds them.
      const bool ok = target == "*" || count(n, target) > 0 || (optional && (target == "qa" || target == "analyst")) ||
                      member_ids.contains(target);
      if (!ok) return "handoff_invalid";
    }
  }
  return {};
}

}  // namespace morvalix::store::teamcheck
