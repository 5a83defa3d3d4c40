// Team definition checks: the rules a team must meet before it is stored or
// used for a plan. Validate applies the base rules, ValidateV2 those of the
// current layout as well (no reviewer, one scout, one QA, sound hand-offs).
// Both return a short code ("" when the team is valid) and complete the
// caller's workers in place: role defaults and display names.
//
// Pure functions over fixed tables; safe on any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "server/internal/store/team_types.h"

namespace morvalix::store::teamcheck {

// Whether a provider identifier is acceptable. An empty function accepts
// every non-empty provider.
using Known = std::function<bool(std::string_view provider)>;

inline constexpr std::size_t kMaxWorkers = 17;
inline constexpr std::size_t kMaxInstructions = 8000;
inline constexpr std::size_t kMaxName = 60;
inline constexpr std::size_t kMaxDescription = 200;
inline constexpr std::size_t kMaxWriteScope = 32;
inline constexpr std::int64_t kMaxGlyph = 23;
inline constexpr std::int64_t kMaxCopies = 10;
inline constexpr std::size_t kMaxSelectionNames = 256;
inline constexpr std::size_t kMaxSelectionNameBytes = 256;

std::string Validate(Team& team, const Known& known = {});
std::string ValidateV2(Team& team, const Known& known, bool dev);

// A write-scope entry that must be refused: blank, absolute, drive-relative,
// reaching out (".."), into ".git", or not a well-formed glob.
bool badGlob(std::string_view entry);

}  // namespace morvalix::store::teamcheck
