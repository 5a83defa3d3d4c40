// The input rules of staff agents and routines: the defaults an input gets,
// the limits and allowed values it must keep, the routine file stem, the
// avatar a new agent takes and the start offset of a routine. Pure
// functions; no rule reads the store. Lengths are counted in code points.
//
// Every failure is ErrInvalid with its reason; the input is then left partly
// normalised (defaults and trimming already applied).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "server/internal/staff/errors.h"
#include "server/internal/staff/input.h"
#include "server/internal/store/staffstore/records.h"

namespace morvalix::staff {

inline constexpr std::array<std::string_view, 10> kAvatars = {
    "owl", "parrot", "penguin", "panda", "frog", "hippo", "giraffe", "pig", "rabbit", "gorilla"};

inline constexpr std::size_t kMaxNameChars = 80;
inline constexpr std::size_t kMaxInstructionsChars = 20000;
inline constexpr std::size_t kMaxRoutines = 12;
inline constexpr std::size_t kMaxOwnSkills = 10;
inline constexpr std::size_t kMaxSkillBodiesChars = 40000;
inline constexpr std::size_t kMaxSkillBodyChars = 20000;
inline constexpr std::size_t kMaxSkillDescriptionChars = 300;
inline constexpr std::int64_t kDefaultRunsPerDay = 24;
inline constexpr std::int64_t kMaxRunsPerDay = 96;
inline constexpr std::int64_t kDefaultMaxMinutes = 20;
inline constexpr std::int64_t kMaxMinutes = 120;
// The longest routine file stem, in characters.
inline constexpr std::size_t kMaxStemChars = 60;
// Routine start offsets spread over this many whole seconds after a slot.
inline constexpr std::int64_t kOffsetSpread = 300;

// Defaults, then every agent rule in order, its routines and own skills.
Result<void> normalize(AgentInput& in);
// Trimming and the missed-run default, then every routine rule in order.
Result<void> normalize(RoutineInput& in);
// The agent's routines: one made from the agent when there are none, at
// most kMaxRoutines, each normalised, no two with the same file stem.
Result<void> normalizeRoutines(AgentInput& in);
Result<void> validSkills(const std::vector<OwnSkill>& skills);

// The routine's file stem: [a-z0-9-], at most kMaxStemChars, never empty.
std::string routineFile(std::string_view name);
// The first avatar no agent of the list uses; when all are taken, the one
// at (number of agents mod 10).
std::string freeAvatar(const std::vector<store::staffstore::Agent>& agents);
// The whole seconds (0 to 299) a routine starts after each of its slots.
std::chrono::seconds OffsetFor(std::string_view routine_id);

// The fixed forms, compiled once: own-skill names, routine card
// identifiers and output names.
bool validSkillName(std::string_view name);
bool validCardID(std::string_view id);
bool validOutputName(std::string_view name);

}  // namespace morvalix::staff
