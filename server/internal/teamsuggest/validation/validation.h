// Checking a model's team suggestion: the answer's shape against the embedded
// team suggestion schema (version 1), then every option against the
// repository evidence, the current team, the signed-in providers, their
// models, tools and quotas. Failing options are dropped and noted; profile
// lines whose citations do not hold are dropped and counted. The same rules
// re-check a chosen option at apply time and choose the engine that analyses.
//
// Functions without state: Validate and Recheck build a fresh checker (with
// its own cache of cited files) for each call; safe on any thread. Cited
// files are read only through evidence::Read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/settings_types.h"
#include "server/internal/store/suggestionstore/store.h"
#include "server/internal/store/team_types.h"
#include "server/internal/teamsuggest/spec/spec.h"

namespace morvalix::teamsuggest::validation {

inline constexpr Sentinel ErrSchemaInvalid{"suggestion_schema_invalid"};
inline constexpr Sentinel ErrNoValidOptions{"suggestion_no_valid_options"};
inline constexpr Sentinel ErrQuotaUnavailable{"suggestion_quota_unavailable"};
inline constexpr Sentinel ErrModelUnavailable{"suggestion_model_unavailable"};
// Recheck's failure: the store's own sentinel, so one reply mapping serves.
inline constexpr const Sentinel& ErrStale = store::suggestionstore::ErrStale;

// The resource name the schema is compiled under.
inline constexpr std::string_view kSchemaResource = "team.json";
// A member's profile holds this many lines, all four sections together.
inline constexpr std::size_t kMinProfileLines = 20;
inline constexpr std::size_t kMaxProfileLines = 40;
// The schema allows larger options; a team runs at most this many workers.
inline constexpr std::size_t kMaxMembers = 6;
inline constexpr std::size_t kMaxDevelopers = 3;
inline constexpr auto kQuotaAge = std::chrono::hours(24);

// The schema text, embedded from common/contract/team_suggestion_v1.schema.json.
std::string_view Schema();

// The answer parsed, checked against the schema (ErrSchemaInvalid) and
// decoded. Parse and decoding errors are returned as they are.
Result<spec::Result> Shape(std::string_view raw);

// The options that survive, with the answer's unknowns, the evidence's and
// the notes of this check. ErrSchemaInvalid for any shape failure or a size
// given twice; ErrNoValidOptions when every option is dropped.
Result<spec::Result> Validate(const std::string& root, std::string_view raw, const spec::Input& input,
                              timefmt::Time now);

// ErrStale unless the chosen option still holds in full: its citations, its
// team and every line of every member's profile.
Result<void> Recheck(const std::string& root, const spec::Input& input, const spec::Option& option, timefmt::Time now);

// Whether an apply may write this team.
bool Team(const store::Team& team, const spec::Input& input, timefmt::Time now);

// The provider, model and effort that analyse: the current lead's provider
// when signed in and available, with its strongest model.
Result<spec::Engine> Engine(const spec::Input& input, timefmt::Time now);

// Whether a provider's quota was observed in the last day with every window
// below its limit.
bool Available(std::string_view provider, const std::vector<store::ProviderQuota>& quotas, timefmt::Time now);

// The team of an option's members' workers, in member order, with `settings`.
store::Team OptionTeam(const spec::Option& option, const store::TeamSettings& settings);

// Whether the quote stands at the cited line: its first line within the
// line, and from there the quote whole within the line and the 4 after it.
bool quote_at_line(std::string_view text, std::int64_t line, std::string_view quote);

}  // namespace morvalix::teamsuggest::validation
