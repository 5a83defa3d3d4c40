// The texts a staff run reaches its agent with: the fixed instructions of
// routine runs and of the chat, a routine run's message, the context block
// that lists the agent's channels, datasets, API templates and skills, the
// routine's previous report, and the chat's overview of routines and runs.
//
// Pure text building over records the caller read; only previous and
// chatContext read the staff store themselves. No state, no lock; any
// thread may call them.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/staff/integration/integration.h"
#include "server/internal/store/staffstore/records.h"
#include "server/internal/store/staffstore/store.h"

namespace date {
class time_zone;
}

namespace morvalix::staff::texts {

namespace sst = store::staffstore;

// The role instructions of every scheduled or manual run.
extern const std::string_view kRoutineInstructions;
// The role instructions of the chat with an agent.
extern const std::string_view kChatInstructions;

// The longest previous report a run is shown, in characters.
inline constexpr std::size_t kPreviousChars = 8192;
// The most characters of a routine's own instructions the chat overview shows.
inline constexpr std::size_t kOverviewInstructionsChars = 300;
// How many of its newest runs the chat overview lists.
inline constexpr std::int64_t kOverviewRuns = 8;

// The zone a time is told in: the named one when the database knows it,
// else `local`; UTC when neither is known.
const date::time_zone* zoneOr(std::string_view name, const date::time_zone* local);
// "Tue 5 Mar 2024 09:00 CET" and "Tue 5 Mar 09:00" in the zone (null: UTC).
std::string when(timefmt::Time t, const date::time_zone* z);
std::string whenShort(timefmt::Time t, const date::time_zone* z);

// The user message of a routine run. `stem` is the routine's file stem,
// `local` the server's zone for a routine without a known one, `previous`
// the routine's last kept report (empty: none).
std::string prompt(timefmt::Time now, std::string_view project_path, std::string_view previous,
                   const sst::Agent& agent, const sst::Routine& routine, const sst::Run& run, std::string_view stem,
                   const date::time_zone* local);

// The routine's newest kept report, cut to kPreviousChars and "…"; a read
// failure is logged and counts as none.
std::string previous(const Context& ctx, sst::Store& store, const std::string& routine_id);

// The channels and datasets of the agent's registered outputs; an output
// whose account is not connected is marked so.
std::string outputsContext(const Context& ctx, const integration::Registry& integrations, const sst::Agent& agent);
// The project's templates the agent may call, in the given (store) order.
std::string templatesContext(const std::vector<sst::APITemplate>& templates, const sst::Agent& agent);
// outputsContext, then templatesContext.
std::string toolsContext(const Context& ctx, const integration::Registry& integrations,
                         const std::vector<sst::APITemplate>& templates, const sst::Agent& agent);
// The values in ascending key order, joined with " · ".
std::string settingsText(const std::map<std::string, std::string>& settings);
// The installed skills the agent's tools select, then its own skills.
std::string skillsContext(const sst::Agent& agent);

// The chat's overview: the agent's routines with their schedules, then
// recentContext of its newest runs. Times are told in `local`.
Result<std::string> chatContext(const Context& ctx, sst::Store& store, const std::string& agent_id,
                                const date::time_zone* local);
// The runs, newest first, with their routine's name from `names` (by id).
std::string recentContext(const std::vector<sst::Run>& runs, const std::map<std::string, std::string>& names,
                          const date::time_zone* local);

}  // namespace morvalix::staff::texts
