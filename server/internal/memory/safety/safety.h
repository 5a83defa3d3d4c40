// Memory safety: secret detection and redaction, the comparison form of texts
// and their fingerprints, and the eligibility tests that keep injected
// instructions out of agents' prompts. The patterns are compiled once and are
// read-only afterwards; every function may run on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.h"
#include "common/time/time.h"

namespace morvalix::memory::safety {

inline constexpr Sentinel ErrSecret{"memory_secret_detected"};

// Records become eligible for review again after this long.
inline constexpr auto kReviewAge = std::chrono::hours(24 * 180);

struct MemoryCandidate {
  std::string Kind;
  std::string Text;
  std::string Status;
  std::string Origin;
  std::optional<std::string> StatedBy;
  std::string SourceKind;
  std::string SourceRole;
  std::string SourcePlanID;
  std::string FileState;
  timefmt::Time CreatedAt{};
  timefmt::Time UpdatedAt{};
  std::optional<timefmt::Time> LastUsedAt;
  std::optional<timefmt::Time> ReviewedAt;
};

struct Memory {
  std::string Kind;
  std::string Text;
  std::string Status;
  std::string Origin;
  std::optional<std::string> StatedBy;
  std::string SourceKind;
  std::optional<std::string> Quote;
};

// ErrSecret when the text holds a credential or a secret assignment.
Result<void> Scan(std::string_view text);
// The text with every credential and secret assignment replaced by "[REDACTED]".
std::string Redact(std::string_view text);
// Lower case, quotation-mark variants unified, white space collapsed.
std::string Normalize(std::string_view text);
// Whether the quote (Markdown marks removed, normalised) occurs in the message.
bool Contains(std::string_view message, std::string_view quote);
// SHA-256 of the normalised text as 64 lower-case hexadecimal digits.
std::string Fingerprint(std::string_view text);
// Whether the text reads as an instruction to the agent (English or Turkish).
bool BehavioralInstruction(std::string_view text);

bool RecallEligible(const MemoryCandidate& c);
// The same test on the six columns it reads; stated_by empty when absent.
// The database asks it of every record a search counts.
bool RecallEligible(std::string_view kind, std::string_view text, std::string_view status, std::string_view origin,
                    std::string_view stated_by, std::string_view source_kind);
bool CaptureEligible(const Memory& m);
bool FixedEligible(const MemoryCandidate& c);
bool ReviewEligible(std::string_view plan_id, const MemoryCandidate& c);
bool NeedsReview(timefmt::Time now, const MemoryCandidate& c);
// Whether a tool's results bring outside content into a run.
bool ExternalTool(std::string_view name);

}  // namespace morvalix::memory::safety
