/*
 * Pins the path rules and the command extraction with tables of inputs and expected results. The
 * files are given as in-memory documents or bare path strings, so nothing here touches the disk.
 * Many rows are near misses that differ from a match by case, by a dot or by position, because the
 * rules turn on such details. Commands are reduced to a small comparable struct before they are
 * checked, which also makes a failure readable.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "server/internal/teamsuggest/evidence/evidence.h"

namespace morvalix::teamsuggest::evidence {
namespace {

// The cast to unsigned char is needed, since toupper is undefined for negative values other than
// EOF.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every other letter upper case: ".ClAuDe".
std::string mixed(std::string s) {
  for (std::size_t i = 0; i < s.size(); i += 2) s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
  return s;
}

// Each refused name is tried as the whole path, as the last element and as a folder with something
// below it, in different cases. The match must therefore ignore case and look at each element, not
// just at the base name.
TEST(SafePath, RefusesCredentialsToolSettingsAndWaysOut) {
  const std::vector<std::string> names = {
      ".aws",        ".git",         ".ssh",          ".kiro",         ".codex",         ".netrc",
      ".npmrc",      ".config",      ".cursor",       ".claude",       ".gemini",        ".copilot",
      ".mcp.json",   ".opencode",    "auth.json",     ".yarnrc.yml",   ".claude.json",   ".git-credentials",
      "credentials.json", "claude_desktop_config.json", ".env", ".env.local", ".envrc", ".env.production"};
  for (const auto& name : names) {
    for (const std::string& path : {name, "a/" + name, "a/b/" + upper(name), mixed(name) + "/c", "a/" + mixed(name) + "/c"}) {
      EXPECT_FALSE(SafePath(path)) << path;
    }
  }
  const std::string refused[] = {
      "",           "/etc/passwd", "..",      "../x",    "a/../b",  "a/..",   "a\\b",     "a\rb",
      "a\nb",       std::string("a\0b", 3), "x/.Env.staging",
      ".\xE2\x84\xAAiro",  // ".Kiro" written with the Kelvin sign, which lowers to "k"
  };
  for (const auto& path : refused) EXPECT_FALSE(SafePath(path)) << path;

  // Near misses that must stay readable: a.env lacks the leading dot, "..a" is an ordinary name
  // and not a parent step, and .gitignore and .configs merely begin like refused names. A single
  // dot is accepted as an element too.
  const std::string accepted[] = {"src/a.ts", "README.md", ".github/workflows/ci.yml", "a.env", "env/x", "..a/b",
                                  "my.git/x", ".gitignore", ".configs/x", "docs/auth.md", "a/./b", "."};
  for (const auto& path : accepted) EXPECT_TRUE(SafePath(path)) << path;
}

// The expected kinds stand in the order of the signal table, because the vectors are compared
// element by element. For docs/auth.md that puts auth before docs, although docs comes first in
// the path.
TEST(Rules, Signals) {
  struct Case {
    std::string path;
    std::vector<std::string> kinds;
  };
  const Case cases[] = {
      {"README.md", {}},
      {"src/a_test.go", {"test"}},
      {"TESTS/x.py", {"test"}},
      {"web/e2e/login.spec.ts", {"test", "e2e"}},
      {"web/cypress/x.js", {"e2e"}},
      {".github/workflows/ci.yml", {"ci"}},
      {"Jenkinsfile", {"ci"}},
      {"db/Migrations/001.sql", {"migration"}},
      {"deploy/Dockerfile", {"infrastructure"}},
      {"compose.yaml", {"infrastructure"}},
      {"ios/App/AppDelegate.swift", {"mobile"}},
      {"app.config.js", {"mobile"}},
      {"ui/tokens/colors.json", {"design_system"}},
      {"src/auth/session.ts", {"auth"}},  // two patterns of one kind: one signal
      {"billing/stripe.go", {"payment"}},
      {"docs/guide.md", {"docs"}},
      {".github/CODEOWNERS", {"codeowners"}},
      {"docs/auth.md", {"auth", "docs"}},
  };
  for (const auto& c : cases) {
    std::vector<Signal> want;
    // The signal must carry the path as given and not its lower-cased form, which the rows with
    // capitals such as TESTS/x.py would reveal.
    for (const auto& k : c.kinds) want.push_back(Signal{k, c.path});
    EXPECT_EQ(signals(c.path), want) << c.path;
  }
}

// Extensions are compared in exact case, so a.TS has no language. In types/x.d.ts just the part
// after the last dot decides, while "a." ends in a bare dot that no row lists.
TEST(Rules, Language) {
  struct Case {
    std::string path;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"a.go", "Go"},         {"src/a.ts", "TypeScript"}, {"a.tsx", "TypeScript"}, {"types/x.d.ts", "TypeScript"},
      {"a.jsx", "JavaScript"}, {"a.rs", "Rust"},          {"a.py", "Python"},      {"a.swift", "Swift"},
      {"a.kt", "Kotlin"},     {"a.java", "Java"},         {"a.rb", "Ruby"},        {"README.md", "Markdown"},
      {"a.css", "CSS"},       {"run.sh", "Shell"},        {"a.TS", std::nullopt},  {"Makefile", std::nullopt},
      {".gitignore", std::nullopt}, {"dir.go/file", std::nullopt}, {"a.json", std::nullopt}, {"a.", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(language(c.path), c.want) << c.path;
}

TEST(Rules, ContextAndSourceFiles) {
  for (const std::string p : {"go.mod", "a/Gemfile", "package.json", "pnpm-workspace.yaml", "Makefile", "GNUmakefile",
                              "JUSTFILE", ".github/CODEOWNERS", "AGENTS.md", "x/claude.md", "README", "readme.rst",
                              "Cargo.lock", "go.sum", "package-lock.json", "pnpm-lock.yaml"}) {
    EXPECT_TRUE(context_file(p)) << p;
  }
  // Manifests do not match in another case, and these names are not among the context names
  // either. The plain name lock fails because the rule asks for the ending ".lock", dot included.
  for (const std::string p : {"src/a.go", "Package.json", "GO.MOD", "docs/agents.txt", "lock"}) EXPECT_FALSE(context_file(p)) << p;
  EXPECT_TRUE(manifest("web/package.json"));
  EXPECT_FALSE(manifest("web/Package.json"));

  // The vendor folder at the top of the tree is accepted here and refused one level down, which
  // fixes the rule that a slash must stand before the name.
  for (const std::string p : {"a.go", "vendor/x.go", "db/1.sql", "ci.yml", "Cargo.toml", "a.swift", "a.tsx"}) {
    EXPECT_TRUE(source_file(p)) << p;
  }
  for (const std::string p : {"a/vendor/x.go", "web/node_modules/x/i.js", "a.GO", "a.md", "a.json", "Makefile"}) {
    EXPECT_FALSE(source_file(p)) << p;
  }
}

// The parts of a command that the tables compare, with its citation flattened into line and quote.
// The cited path is not among them.
struct Want {
  std::string run;
  std::string cwd;
  std::int64_t line;
  std::string quote;
};

std::vector<Want> shown(const std::vector<Command>& got) {
  std::vector<Want> out;
  for (const auto& c : got) out.push_back(Want{c.run, c.cwd, c.evidence.line, c.evidence.quote});
  return out;
}

// Lives in the same namespace as the struct, so that the comparison of two vectors finds it by the
// argument's type.
bool operator==(const Want& a, const Want& b) {
  return a.run == b.run && a.cwd == b.cwd && a.line == b.line && a.quote == b.quote;
}

// GoogleTest finds this by the argument's type and uses it for failure messages; otherwise it
// would print the raw bytes of the struct.
void PrintTo(const Want& w, std::ostream* os) { *os << w.run << " @" << w.cwd << ":" << w.line << " " << w.quote; }

// Checks build_targets directly and again through commands, so that both the parsing and the
// choice by file name are covered.
TEST(Rules, BuildTargets) {
  struct Case {
    std::string path;
    std::string text;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"Makefile",
       "build test: deps\n\tgo build\nX := a:b=c\n.PHONY: x\nall .hidden: x\n%.o: %.c\nx = y\n",
       {{"make build", ".", 1, "build test: deps"}, {"make test", ".", 1, "build test: deps"}, {"make all", ".", 5, "all .hidden: x"}}},
      {"web/makefile", "dev:\n", {{"make dev", "web", 1, "dev:"}}},
      {"GNUmakefile", "ci: lint test\n", {{"make ci", ".", 1, "ci: lint test"}}},
      // A recipe with parameters needs arguments the evidence cannot give.
      {"justfile", "deploy env:\n\techo {{env}}\nlint:\n", {{"just lint", ".", 3, "lint:"}}},
      {"tools/Justfile", "fmt:  \n", {{"just fmt", "tools", 1, "fmt:  "}}},
      {"Makefile", "\tbuild: x\n# c: d\n", {}},
  };
  for (const auto& c : cases) {
    const Document doc{c.path, "", c.text};
    EXPECT_EQ(shown(build_targets(doc)), c.want) << c.path << ": " << c.text;
    // The manager passed here has no influence on build files, so the same commands are expected.
    EXPECT_EQ(shown(commands(doc, "npm")), c.want) << c.path;
  }
  // Only these spellings are build files at all.
  EXPECT_TRUE(commands(Document{"MAKEFILE", "", "build:\n"}, "npm").empty());
  // The extension .mk is not recognised, even though the text holds a valid target line.
  EXPECT_TRUE(commands(Document{"build.mk", "", "build:\n"}, "npm").empty());
}

// Scripts come back in name order, so build is expected before test although the file lists test
// first. The cited line numbers still follow the file: 4 for build and 3 for test. One bad script
// value empties the whole result.
TEST(Rules, PackageScripts) {
  struct Case {
    std::string text;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"{\n  \"scripts\": {\n    \"test\": \"jest\",\n    \"build\": \"tsc\",\n    \"blank\": \"  \",\n    \"a b\": \"x\"\n  }\n}\n",
       {{"yarn run build", "web", 4, "    \"build\": \"tsc\","}, {"yarn run test", "web", 3, "    \"test\": \"jest\","}}},
      // The name written with an escape is found on no line.
      {R"({"scripts":{"\u0074est":"x"}})", {{"yarn run test", "web", 0, ""}}},
      {R"({"scripts":{"test":"x","bad":1}})", {}},
      {R"({"scripts":["test"]})", {}},
      {R"({"scripts":null})", {}},
      {"not json", {}},
      {R"(["scripts"])", {}},
  };
  for (const auto& c : cases) {
    const Document doc{"web/package.json", "", c.text};
    EXPECT_EQ(shown(package_scripts(doc, "yarn")), c.want) << c.text;
  }
}

// Covers which declaration wins for a folder. The manifests are deliberately not sorted by depth,
// so the nearest folder must win by its length and not by its place in the list.
TEST(Rules, PackageManager) {
  // The last entries must not count: go.mod is no package.json, web declares nothing, deno is not
  // a known manager, and a number is no name. Their folders therefore get the root's yarn.
  const std::vector<Document> manifests = {
      {"apps/a/package.json", "", R"({"packageManager":"pnpm@9.1.0"})"},
      {"apps/package.json", "", R"({"packageManager":"bun@1.1"})"},
      {"go.mod", "", R"({"packageManager":"pnpm@1"})"},
      {"package.json", "", R"({"name":"root","packageManager":"yarn@4.1.0"})"},
      {"web/package.json", "", R"({"name":"web"})"},
      {"x/package.json", "", R"({"packageManager":"deno@1"})"},
      {"y/package.json", "", R"({"packageManager":5})"},
  };
  struct Case {
    std::string dir;
    std::string want;
  };
  // apps/a/b takes pnpm from apps/a, which is longer than apps with its bun. apps2 shares letters
  // with apps but lies outside it and falls back to the root.
  const Case cases[] = {
      {".", "yarn"},      {"web", "yarn"},  // the root's applies below it
      {"apps/a", "pnpm"}, {"apps/a/b", "pnpm"}, {"apps", "bun"}, {"apps2", "yarn"}, {"x", "yarn"}, {"y", "yarn"},
  };
  for (const auto& c : cases) EXPECT_EQ(package_manager(manifests, c.dir), c.want) << c.dir;

  // Without a declaration at the root, folders outside web get the default npm. A declaration in a
  // folder below has no effect on the root itself.
  const std::vector<Document> web_only = {{"web/package.json", "", R"({"packageManager":"pnpm@9"})"}};
  EXPECT_EQ(package_manager(web_only, "."), "npm");
  EXPECT_EQ(package_manager(web_only, "web"), "pnpm");
  EXPECT_EQ(package_manager(web_only, "webx"), "npm");
  EXPECT_EQ(package_manager({}, "web"), "npm");

  // A one-letter folder's own declaration wins over the root's, which the
  // manifest order puts first.
  const std::vector<Document> short_dir = {{"package.json", "", R"({"packageManager":"yarn@4"})"},
                                           {"x/package.json", "", R"({"packageManager":"pnpm@9"})"}};
  // With x measured as length 1 and the root as 0, pnpm wins for x and for what lies below it,
  // while y still gets the root's yarn.
  EXPECT_EQ(package_manager(short_dir, "x"), "pnpm");
  EXPECT_EQ(package_manager(short_dir, "x/y"), "pnpm");
  EXPECT_EQ(package_manager(short_dir, "y"), "yarn");
}

}  // namespace
}  // namespace morvalix::teamsuggest::evidence
