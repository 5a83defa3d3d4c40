/*
 * Computes the selection that one switch leads to, purely from the names passed in; storing it is
 * left to the caller.
 */
#include <algorithm>

#include "server/internal/userselect/userselect.h"

namespace morvalix::userselect {

Result<Selection> ToggleSelection(const Names& settings, const ToggleInput& in, std::string_view reserved) {
  auto p = settings.find(in.Provider);
  if (p == settings.end() || !p->second.Error.empty() || in.Name == reserved) return fail(ErrInvalid);
  const auto& available = p->second.Available;
  if (std::find(available.begin(), available.end(), in.Name) == available.end()) return fail(ErrInvalid);

  Selection next;
  for (const auto& [id, provider] : settings) next.emplace(id, provider.Disabled);
  auto& list = next[in.Provider];
  // Erasing before appending moves a repeated name to the end: [github, linear] with github off
  // again becomes [linear, github].
  std::erase(list, in.Name);
  if (!in.Enabled) list.push_back(in.Name);
  return next;
}

}  // namespace morvalix::userselect
