/*
 * Derives facts from file paths and from the text of build files: languages, signals, context
 * files, runnable commands and the package manager of a folder. The path rules are lookups in the
 * tables at the top and read no file. Commands come from make and just targets or from
 * package.json scripts, each with the line that proves it. The manager for a folder is found by
 * collecting the declarations of all package.json files and taking the nearest one at or above the
 * folder.
 */
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <string>

#include "common/jsonread/parse.h"
#include "common/text/text.h"
#include "server/internal/teamsuggest/evidence/evidence.h"
#include "server/internal/teamsuggest/evidence/internal.h"

namespace morvalix::teamsuggest::evidence {
namespace {

// Compared in their exact case: Gemfile is a manifest, gemfile is not.
constexpr std::string_view kManifests[] = {
    "go.mod",       "Gemfile",        "pom.xml",          "Cargo.toml",          "build.gradle",
    "package.json", "pyproject.toml", "requirements.txt", "pnpm-workspace.yaml",
};

// Compared in lower case.
constexpr std::string_view kContextNames[] = {
    "makefile", "gnumakefile", "justfile", "codeowners", "agents.md",
    "claude.md", "go.sum",     "package-lock.json", "pnpm-lock.yaml",
};

struct LanguageRow {
  std::string_view extension;
  std::string_view language;
};
constexpr LanguageRow kLanguages[] = {
    {".go", "Go"},           {".rs", "Rust"},         {".ts", "TypeScript"}, {".tsx", "TypeScript"},
    {".js", "JavaScript"},   {".jsx", "JavaScript"},  {".py", "Python"},     {".swift", "Swift"},
    {".kt", "Kotlin"},       {".java", "Java"},       {".rb", "Ruby"},       {".md", "Markdown"},
    {".css", "CSS"},         {".sh", "Shell"},
};

constexpr std::string_view kSourceExtensions[] = {
    ".go", ".js", ".kt", ".py", ".rb", ".rs", ".ts", ".tsx", ".jsx", ".yml", ".sql", ".java", ".toml", ".yaml", ".swift",
};

// One kind of signal and the substrings that reveal it. A single matching pattern is enough.
// Patterns must be written in lower case, since they are searched in the lower-cased path.
struct SignalRow {
  std::string_view kind;
  std::vector<std::string_view> patterns;
};
const std::vector<SignalRow>& signal_rows() {
  static const std::vector<SignalRow> rows = {
      {"test", {"_test.", ".test.", ".spec.", "tests/"}},
      {"e2e", {"e2e/", "playwright", "cypress"}},
      {"ci", {".github/workflows/", ".gitlab-ci", "jenkinsfile"}},
      {"migration", {"migrations/", "migration/"}},
      {"infrastructure", {"terraform", "dockerfile", "compose.", "kubernetes/", "helm/"}},
      {"mobile", {"ios/", "android/", "app.json", "app.config."}},
      {"design_system", {"tokens/", "design-system/", "storybook"}},
      {"auth", {"auth/", "auth.", "oauth", "session"}},
      {"payment", {"payment", "stripe", "billing"}},
      {"docs", {"docs/", "doc/"}},
      {"codeowners", {"codeowners"}},
  };
  return rows;
}

constexpr std::string_view kManagers[] = {"pnpm", "yarn", "npm", "bun"};

// A make or just target line: names, then an optional list of further names
// or parameters, then a colon that does not start an assignment (":=").
const RE2& target_pattern() {
  // Anchored at the line's start, so an indented recipe line or a comment never counts as a
  // target. "build test: deps" matches, while "X := a:b=c" fails because its first colon is
  // followed by an equals sign and the names before it may not contain a colon.
  static const RE2 re(R"(^([A-Za-z0-9_][A-Za-z0-9_.-]*)(?:\s+[^:=]+)?\s*:(?:[^=]|$))");
  return re;
}

const RE2& script_name_pattern() {
  // A colon is allowed after the first character, so script names such as test:unit pass. Blanks
  // and shell characters are refused, because the name is put unquoted into a command.
  static const RE2 re(R"(^[A-Za-z0-9_][A-Za-z0-9_:.-]*$)");
  return re;
}

// Takes the suffix from the last dot of the base name, so a dot in a folder name has no effect:
// dir.go/file has no extension. A name like .gitignore is its own extension as a whole.
std::string_view extension(std::string_view path) {
  const std::string_view base = base_name(path);
  const auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

template <class List>
bool one_of(std::string_view s, const List& list) {
  return std::ranges::find(list, s) != std::end(list);
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The fields are views into the argument, so its text must outlive them. Runs of blanks yield no
// empty fields.
std::vector<std::string_view> blank_fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The lines of a text as the citations number them: split at each LF.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    const auto end = text.find('\n', i);
    // The rest after the last LF is a line too, even when empty: "a\n" gives "a" and "". The index
    // plus one is therefore the line number in a citation.
    if (end == std::string_view::npos) {
      out.push_back(text.substr(i));
      return out;
    }
    out.push_back(text.substr(i, end - i));
    i = end + 1;
  }
}

// The JSON object of a manifest's text, or null when the text is no object.
json::Ordered object_of(std::string_view text) {
  // Decoders of package.json keep the last of repeated keys.
  auto v = jsonread::parse(text, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v || !v->is_object()) return nullptr;
  return std::move(*v);
}

}  // namespace

bool manifest(std::string_view path) { return one_of(base_name(path), kManifests); }

// Manifests are matched in exact case first, then the other names in lower case. JUSTFILE counts
// as context, Package.json does not.
bool context_file(std::string_view path) {
  if (manifest(path)) return true;
  const std::string l = lower(base_name(path));
  return one_of(l, kContextNames) || l.starts_with("readme") || l.ends_with(".lock");
}

std::optional<std::string_view> language(std::string_view path) {
  const std::string_view ext = extension(path);
  if (ext.empty()) return std::nullopt;
  for (const auto& row : kLanguages) {
    if (row.extension == ext) return row.language;
  }
  return std::nullopt;
}

// Gives at most one signal for each kind, in the order of the table, however many patterns match.
// The path is lowered for the search only; the signal keeps its original spelling.
std::vector<Signal> signals(std::string_view path) {
  const std::string l = lower(path);
  std::vector<Signal> out;
  for (const auto& row : signal_rows()) {
    if (std::ranges::any_of(row.patterns, [&](std::string_view p) { return l.find(p) != std::string::npos; })) {
      out.push_back(Signal{std::string(row.kind), std::string(path)});
    }
  }
  return out;
}

// The folder names are searched with a slash on both sides, so a/vendor/x.go is left out while
// vendor/x.go at the top still counts.
bool source_file(std::string_view path) {
  if (path.find("/vendor/") != std::string_view::npos || path.find("/node_modules/") != std::string_view::npos) return false;
  return one_of(extension(path), kSourceExtensions);
}

// Picks the reader by the exact base name. Spellings such as MAKEFILE give no commands, although
// context_file accepts them. The manager matters to package.json alone.
std::vector<Command> commands(const Document& doc, std::string_view manager) {
  const std::string_view base = base_name(doc.path);
  if (base == "justfile" || base == "Justfile" || base == "makefile" || base == "Makefile" || base == "GNUmakefile") {
    return build_targets(doc);
  }
  if (base == "package.json") return package_scripts(doc, manager);
  return {};
}

// Turns target lines into "make x" or "just x" commands that run in the file's own folder. Several
// names on one make line become several commands citing the same line.
std::vector<Command> build_targets(const Document& doc) {
  const bool just = iequals(base_name(doc.path), "justfile");
  const std::string prefix = just ? "just " : "make ";
  const std::string dir = dir_name(doc.path);
  std::vector<Command> out;
  const auto lines = lines_of(doc.text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    if (!RE2::PartialMatch(line, target_pattern())) continue;
    // Cutting at the first colon leaves the names and drops the dependencies: "ci: lint test"
    // yields just ci.
    const auto names = blank_fields(line.substr(0, line.find(':')));
    // A recipe with parameters needs arguments the evidence cannot give.
    if (just && names.size() != 1) continue;
    for (std::string_view name : names) {
      // The line pattern vouches for the first name alone, so each name is tested by itself. In
      // "all .hidden: x" the first is kept and the second dropped.
      if (name.starts_with('.') || !RE2::FullMatch(name, script_name_pattern())) continue;
      out.push_back(Command{prefix + std::string(name), dir,
                            teamprofile::Citation{doc.path, static_cast<std::int64_t>(n + 1), std::string(line)}});
    }
  }
  return out;
}

// Lists the scripts as "<manager> run <name>". Text that is no JSON object, scripts that are no
// object, or one script that is no string gives no commands at all, and not a partial list.
std::vector<Command> package_scripts(const Document& doc, std::string_view manager) {
  const json::Ordered v = object_of(doc.text);
  if (v.is_null()) return {};
  std::map<std::string, std::string> scripts;  // in name order
  if (auto it = v.find("scripts"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return {};
    for (const auto& [name, script] : it->items()) {
      if (!script.is_string()) return {};
      scripts[name] = script.get<std::string>();
    }
  }
  const std::string dir = dir_name(doc.path);
  const auto lines = lines_of(doc.text);
  std::vector<Command> out;
  for (const auto& [name, script] : scripts) {
    // A script of nothing but blanks runs nothing, so it is not offered.
    if (!RE2::FullMatch(name, script_name_pattern()) || text::trim_space(script).empty()) continue;
    const std::string quoted = "\"" + name + "\"";
    teamprofile::Citation at{doc.path, 0, ""};
    for (std::size_t n = 0; n < lines.size(); ++n) {
      if (lines[n].find(quoted) == std::string_view::npos) continue;
      at.line = static_cast<std::int64_t>(n + 1);
      at.quote = std::string(lines[n]);
      break;
    }
    out.push_back(Command{std::string(manager) + " run " + name, dir, std::move(at)});
  }
  return out;
}

// Collects the folder and manager of each package.json that names a known manager. Other
// manifests, broken JSON and unknown managers are passed over, so the declaration of a folder
// further up can apply.
std::vector<Declared> declared_managers(const std::vector<Document>& manifests) {
  std::vector<Declared> out;
  for (const auto& m : manifests) {
    if (base_name(m.path) != "package.json") continue;
    const json::Ordered v = object_of(m.text);
    if (v.is_null()) continue;
    auto it = v.find("packageManager");
    if (it == v.end() || !it->is_string()) continue;
    const std::string& declared = it->get_ref<const std::string&>();
    const std::string name = declared.substr(0, declared.find('@'));
    if (one_of(name, kManagers)) out.push_back(Declared{dir_name(m.path), name});
  }
  return out;
}

// Chooses the longest declared folder that is the given one or lies above it, and falls back to
// npm when there is none.
std::string manager_for(const std::vector<Declared>& declared, std::string_view dir) {
  // The root is the shortest ancestor of all: measured by its text ".", it
  // would tie with a one-letter folder and, coming first, override the
  // folder's own declaration.
  auto length = [](std::string_view d) { return d == "." ? std::size_t{0} : d.size(); };
  const Declared* best = nullptr;
  for (const auto& d : declared) {
    // The slash after the prefix is needed: apps is above apps/a but not above apps2, which merely
    // begins with the same letters.
    const bool above = d.dir == "." || d.dir == dir || (dir.starts_with(d.dir) && dir.size() > d.dir.size() && dir[d.dir.size()] == '/');
    if (above && (best == nullptr || length(d.dir) > length(best->dir))) best = &d;
  }
  return best == nullptr ? "npm" : best->manager;
}

std::string package_manager(const std::vector<Document>& manifests, std::string_view dir) {
  return manager_for(declared_managers(manifests), dir);
}

}  // namespace morvalix::teamsuggest::evidence
