#include "server/internal/memory/safety/safety.h"

namespace morvalix::memory::safety {
// Work in progress: the scanner lands in the next commit.
Result<void> Scan(std::string_view) { return {}; }
std::string Redact(std::string_view t) { return std::string(t); }
std::string Normalize(std::string_view t) { return std::string(t); }
bool Contains(std::string_view, std::string_view) { return false; }
std::string Fingerprint(std::string_view) { return std::string(64, '0'); }
bool BehavioralInstruction(std::string_view) { return false; }
bool RecallEligible(const MemoryCandidate&) { return true; }
bool CaptureEligible(const Memory&) { return true; }
bool FixedEligible(const MemoryCandidate&) { return true; }
bool ReviewEligible(std::string_view, const MemoryCandidate&) { return true; }
bool NeedsReview(timefmt::Time, const MemoryCandidate&) { return false; }
bool ExternalTool(std::string_view) { return false; }
}  // namespace morvalix::memory::safety
