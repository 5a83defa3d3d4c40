// Test helper: a small repository with something of every kind the evidence
// gathers (instruction files, build files, package scripts under two package
// managers, tracked credentials, source, path signals) in three recent
// commits, plus an untracked CLAUDE.md. Built with git run directly.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "server/internal/projects/test_repo.h"

namespace morvalix::teamsuggest::evidence::testing {

// A commit date `days` before now in git's raw form.
inline std::string days_ago(int days) {
  const auto now = std::chrono::system_clock::now() - std::chrono::hours(24) * days;
  return "@" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()) + " +0000";
}

inline constexpr std::string_view kReadme = "# Demo\n\nSet api_key=sk-ant-abcdefghijklmnop before you start.\n";
inline constexpr std::string_view kMakefile = "build test: deps\n\tgo build ./...\nX := a:b=c\n.PHONY: x\n";
inline constexpr std::string_view kJustfile = "deploy env:\n\techo {{env}}\nlint:\n\techo lint\n";
inline constexpr std::string_view kRootPackage =
    "{\n  \"name\": \"demo\",\n  \"scripts\": {\n    \"test\": \"jest\",\n    \"build\": \"tsc\"\n  }\n}\n";
inline constexpr std::string_view kWebPackage =
    "{\n  \"packageManager\": \"pnpm@9.1.0\",\n  \"scripts\": {\n    \"dev\": \"vite\"\n  }\n}\n";

// Builds the repository in `dir` (which must not exist yet).
inline void build_fixture(const std::filesystem::path& dir) {
  using projects::testing::git;
  using projects::testing::write_text;
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q"});
  write_text(dir / "README.md", std::string(kReadme));
  write_text(dir / "AGENTS.md", "- Use tabs\n");
  write_text(dir / "Makefile", std::string(kMakefile));
  write_text(dir / "justfile", std::string(kJustfile));
  write_text(dir / "package.json", std::string(kRootPackage));
  write_text(dir / "web" / "package.json", std::string(kWebPackage));
  write_text(dir / ".env.production", "SECRET=1\n");
  write_text(dir / "x" / ".ssh" / "id", "private\n");
  write_text(dir / "src" / "a.ts", "export const a = 1;\n");
  write_text(dir / "src" / "b.go", "package src\n");
  write_text(dir / "docs" / "auth.md", "Sign-in works like this.\n");
  write_text(dir / ".github" / "workflows" / "ci.yml", "on: push\n");
  git(dir, {"add", "-f", "."});
  git(dir, {"commit", "-q", "-m", "files"}, days_ago(30));
  write_text(dir / "src" / "a.ts", "export const a = 2;\n");
  git(dir, {"commit", "-q", "-a", "-m", "two"}, days_ago(20));
  write_text(dir / "src" / "a.ts", "export const a = 3;\n");
  write_text(dir / "src" / "b.go", "package src // b\n");
  git(dir, {"commit", "-q", "-a", "-m", "three"}, days_ago(10));
  write_text(dir / "CLAUDE.md", "Run make test before you commit.\n");
}

}  // namespace morvalix::teamsuggest::evidence::testing
