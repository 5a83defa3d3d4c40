// Latest-state selection: of the complete-state snapshots "capacity.updated",
// "quota.updated" and "reasoning.updated", only the latest per key survives a
// backlog; every other envelope stays where it is, and the list's last
// envelope always stays. Used as the last step of folding. Pure; any thread.
#pragma once

#include <vector>

#include "common/contract/envelope.h"

namespace morvalix::replay::compact::latest {

std::vector<contract::Envelope> Backlog(const std::vector<contract::Envelope>& envelopes);

}  // namespace morvalix::replay::compact::latest
