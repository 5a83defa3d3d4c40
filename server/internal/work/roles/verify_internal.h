// Helpers of the verification steps shared by their source files and tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/work/engine/engine.h"

namespace morvalix::work {

std::string encodeResult(const VerifyResult& r);
std::optional<VerifyResult> decodeResult(std::string_view text);
// The outcome of the plan's baseline of a profile; empty when none.
std::string baselineOutcome(const Execution& x, const std::string& profile);
// Every task's trimmed test profile in plan order (duplicates kept, empty
// ones left out), then the plan's gate command when it has one.
std::vector<std::string> profiles(const Execution& x);
void recordRetry(Execution& x, VerifyResult& result);
void verifyEvidence(Execution& x, const VerifyResult& result);
// The tree and head check of a finished plan tree.
Result<void> cleanDelivery(const Context& ctx, const store::PlanWork& work);
// Whether a changed path is a dependency manifest or lock file.
bool setupInput(std::string_view path);
// Whether the current tree's setup has yet to run: its flag (the plan
// tree's or the lane's) is not set and its command is unknown or not empty.
bool setupNeeded(const Execution& x);

}  // namespace morvalix::work
