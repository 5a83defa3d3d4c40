/*
 * Reads, checks and writes the tool selections of workers, lists the built-in presets, and works
 * out the access mode of a role run. Selections travel as JSON: ReadSelection turns text into a
 * value, Allows asks it about one name, and WriteSelection gives the text back, also from within
 * WritePreset. Profile stands apart and compares positions in kLevels. Nothing is kept between
 * calls.
 */
#include "server/internal/runs/roles/roles.h"

#include <algorithm>
#include <optional>

#include "common/jsonread/parse.h"

namespace morvalix::runs::roles {

// The all flag wins whatever the list holds. With the flag off, an empty list allows nothing, and
// names must match exactly, including case.
bool Allows(const Selection& s, std::string_view name) {
  return s.all || std::find(s.names.begin(), s.names.end(), name) != s.names.end();
}

namespace {

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  // Text of whitespace only has to stop here: substr with npos as its start would throw.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Accepts two forms and answers ErrSelection for the rest, so a caller never gets a partly read
// list. Names keep their order and duplicates.
Result<Selection> ReadSelection(std::string_view raw) {
  auto t = trim(raw);
  if (t == "\"all\"") return Selection{};
  // Turns away null, objects, other strings and empty text before the parser is called.
  if (!t.starts_with("[")) return fail(ErrSelection);
  auto v = jsonread::parse(t);
  if (!v || !v->is_array()) return fail(ErrSelection);
  Selection s{false, {}};
  for (const auto& e : *v) {
    // One element that is not a string rejects the whole array: [1] is an error, not an empty
    // selection, which would mean "none".
    if (!e.is_string()) return fail(ErrSelection);
    s.names.push_back(e.get<std::string>());
  }
  return s;
}

void WriteSelection(json::Writer& w, const Selection& s) {
  if (s.all) {
    w.string("all");
    return;
  }
  w.begin_array();
  for (const auto& n : s.names) w.string(n);
  w.end_array();
}

std::vector<Preset> Presets() {
  // Default selections stand for "all", so a preset limits the built-in tools but leaves MCP
  // servers and skills open.
  auto tools = [](std::vector<std::string> builtin) { return Tools{std::move(builtin), Selection{}, Selection{}}; };
  return {
      {"designer", "Designer", "Design and implement accessible interfaces",
       "Build clear, accessible interfaces using the project's existing components and design tokens; check "
       "responsive states and keyboard use.",
       "edits", tools({"repo_read", "edit", "browser"}), 4, "violet"},
      {"analyst", "Analyst", "Investigate requirements and evidence",
       "Clarify the scope, list acceptance criteria and edge cases, and look for existing patterns in the repository. "
       "Answer small read-only questions directly from the repository. Never edit any files.",
       "read_only", tools({"repo_read"}), 5, "blue"},
      {"qa", "QA", "Add regression coverage and verify behavior",
       "Cover every acceptance criterion with a test, deriving missing criteria from the request and repository. "
       "Review the diff for correctness, blast radius and conventions. Report concrete file and line findings, not "
       "style noise, and send failures back to the developer with exact reproductions.",
       "full", tools({"repo_read", "edit", "bash", "browser"}), 6, "green"},
      {"security_reviewer", "Security reviewer", "Inspect security boundaries and regressions",
       "Review trust boundaries, authorisation, input validation and secret handling. Report actionable findings "
       "with evidence and their triggering conditions. Change no file.",
       "read_only", tools({"repo_read"}), 7, "coral"},
      {"docs_writer", "Docs writer", "Write accurate, concise documentation",
       "Read the implementation before documenting it. Write concise instructions and examples for the reader they "
       "address. Verify commands; keep your terms consistent.",
       "edits", tools({"repo_read", "edit"}), 8, "mint"},
      {"db_specialist", "Database specialist", "Implement safe schema and query changes",
       "Inspect schemas, constraints and query plans. Make minimal migrations with a clear rollback strategy. Test "
       "data preservation and access boundaries.",
       "edits", tools({"repo_read", "edit", "bash"}), 9, "sand"},
  };
}

// Members are written in a fixed order that the tests compare, so moving a line here changes the
// output they expect.
void WritePreset(json::Writer& w, const Preset& p) {
  w.begin_object();
  w.member("key", p.key).member("name", p.name).member("description", p.description);
  w.member("instructions", p.instructions).member("permission", p.permission);
  w.key("tools").begin_object();
  w.key("builtin").begin_array();
  for (const auto& b : p.tools.builtin) w.string(b);
  w.end_array();
  w.key("mcp");
  WriteSelection(w, p.tools.mcp);
  w.key("skills");
  WriteSelection(w, p.tools.skills);
  w.end_object();
  w.member("glyph", p.glyph).member("color", p.color);
  w.end_object();
}

std::string EncodePresets() {
  json::Writer w;
  w.begin_array();
  for (const auto& p : Presets()) WritePreset(w, p);
  w.end_array();
  return w.take();
}

namespace {

// The index doubles as the rank, so kLevels must stay in ascending order: "read_only" is 0 and
// "full" is 4. Unknown names have no rank.
std::optional<std::size_t> level(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kLevels); ++i) {
    if (kLevels[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

// Ranks both sides and takes the lower. Access "full" (4) with ceiling "edits" (2) gives "edits";
// "auto" (3) with "full" (4) gives approve, returned as "worker" or "auto".
std::string Profile(std::string_view thread_access, std::string_view ceiling, bool worker) {
  std::optional<std::size_t> thread;
  if (thread_access == "ask") thread = level("ask");
  if (thread_access == "auto") thread = level("approve");
  if (thread_access == "full") thread = level("full");
  const auto cap = level(ceiling);
  // If either side is unknown the run falls back to read-only, so a misspelt or empty value can't
  // widen access.
  const std::string_view effective = thread && cap ? kLevels[std::min(*thread, *cap)] : "read_only";
  if (effective == "read_only") return "";
  if (effective == "approve") return worker ? "worker" : "auto";
  return std::string(effective);
}

}  // namespace morvalix::runs::roles
