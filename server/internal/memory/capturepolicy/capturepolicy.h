// The decisions of memory capture that need no database: which model runs a
// memory task on the runner, what the repository already says (its agent rule
// files and dependency names), whether a proposed memory only repeats a
// repository rule, whether a proposed preference is meant for every project,
// and a provider's strongest model. Pure functions of their arguments, except
// Load, which reads the project folder confined to it; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/memory.h"
#include "common/contract/provider.h"
#include "server/internal/store/settings_types.h"

namespace morvalix::memory::capturepolicy {

// Rule and manifest files larger than this are left out whole.
inline constexpr std::size_t kMaxFileBytes = 65536;
inline constexpr std::size_t kMaxRuleChars = 600;
// All of a project's rules together, each line costing its length plus one.
inline constexpr std::size_t kRuleBudget = 6000;
inline constexpr double kDuplicateOverlap = 0.8;
// A model without a tier word.
inline constexpr int kNoTier = 100;

// What a project's repository says of itself.
struct Policy {
  std::string name;
  std::vector<std::string> rules;         // rule lines of AGENTS.md then CLAUDE.md, in order
  std::vector<std::string> dependencies;  // names from the manifests, in no particular order

  // Whether one of the rules already says the text (stem overlap of 0.8).
  bool Duplicate(std::string_view text) const;
  // Whether a user's preference was stated for every project and names
  // nothing of this one.
  bool Global(const contract::ServerMemoryItem& item) const;
};

// The command with the capture engine set (the settings' provider when the
// runner reports it, else the cheapest model of the caller's provider) and
// the caller's provider and model kept as the fallback.
contract::MemorySuggest Select(const store::MemorySettings& settings, const std::vector<contract::Provider>& providers,
                               contract::MemorySuggest command);
// The cheapest tiered model of a claude or codex catalog, else the fallback.
std::string Model(std::string_view provider, const std::string& fallback,
                  const std::vector<contract::Provider>& providers);
// The repository policy of the folder; the name only when it cannot be read.
Policy Load(const std::string& folder, const std::string& name);

struct Strong {
  std::string model;
  std::string effort;
};
// The newest model of the provider's strongest family with its highest
// effort short of "ultra"; empty without one.
Strong Strongest(std::string_view provider, const std::vector<contract::Provider>& providers);

// The tier of a model id (0 cheapest), kNoTier without a tier word.
int Tier(std::string_view model);
// Whether model a is newer than model b.
bool Newer(const contract::Provider::Model& a, const contract::Provider::Model& b);

}  // namespace morvalix::memory::capturepolicy
