/*
 * Compares write-scope patterns with the registry as plain text; Tags and Locks walk patterns
 * first and entries second, which fixes their result order, and RootLock searches what Locks
 * returns.
 */
#include "server/internal/work/resources/resources.h"

#include <algorithm>

namespace morvalix::work::resources {

bool Matches(std::string_view pattern, const Entry& entry) {
  if (pattern == entry.name) return true;
  // The size check guarantees a character before the name, so the index below cannot wrap.
  // "mypackage.json" fails because that character is "y".
  return pattern.size() > entry.name.size() && pattern.ends_with(entry.name) &&
         pattern[pattern.size() - entry.name.size() - 1] == '/';
}

std::vector<std::string> Tags(std::span<const std::string> patterns) {
  std::vector<std::string> out;
  for (const auto& p : patterns) {
    for (const auto& e : kRegistry) {
      if (Matches(p, e)) out.emplace_back(e.tag);
    }
    // The added slashes let a bare "migrations" match, while "db/migrations_old/x" does not.
    if (("/" + p + "/").find("/migrations/") != std::string::npos) out.emplace_back(kMigrations);
  }
  return out;
}

std::vector<std::string> Locks(std::span<const std::string> patterns) {
  std::vector<std::string> out;
  for (const auto& p : patterns) {
    for (const auto& e : kRegistry) {
      if (!Matches(p, e)) continue;
      for (auto l : e.locks) out.emplace_back(l);
    }
  }
  return out;
}

bool RootLock(std::span<const std::string> patterns, std::string_view file) {
  const auto locks = Locks(patterns);
  return std::ranges::find(locks, file) != locks.end();
}

}  // namespace morvalix::work::resources
