// Latest-state selection: of the complete-state snapshots "capacity.updated",
// "quota.updated" and "reasoning.updated", only the latest per key survives a
// backlog; every other envelope stays where it is, and the list's last
// envelope always stays. Used as the last step of folding. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/contract/envelope.h"

namespace morvalix::replay::compact::latest {

std::vector<contract::Envelope> Backlog(const std::vector<contract::Envelope>& envelopes);

// The selection one envelope at a time, for lists read in pages: Add takes
// the envelopes in list order, each with an id of the caller's, and returns
// the id of the envelope that this one makes obsolete (itself or the key's
// earlier snapshot), if any. The list's last envelope stays whatever Add
// said about it; that is the caller's to apply.
class Selection {
 public:
  std::optional<std::uint64_t> Add(const contract::Envelope& e, std::uint64_t id);

  struct Key {
    std::string kind, thread, run, provider;
    auto operator<=>(const Key&) const = default;
  };

 private:
  using RunKey = std::pair<std::string, std::string>;
  struct Candidate {
    std::uint64_t id = 0;
    std::string order;
  };
  std::map<Key, Candidate> latest_;
  std::map<RunKey, bool> accepted_;
  std::set<RunKey> terminal_;
};

}  // namespace morvalix::replay::compact::latest
