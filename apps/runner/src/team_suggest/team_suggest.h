// The team suggestion task: turns the server's "team.suggest" command (an
// evidence packet about one project) into one prompt, asks the chosen
// provider's agent one question with usage tracking, reads the analysis object
// from the answer and sends exactly one "team.suggestion.result" frame on
// every path. Judging the analysis is the server's business: only the two
// members' types are checked here. The task keeps nothing and takes no locks;
// each command runs as its own task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "apps/runner/src/oneshot/oneshot.h"
#include "apps/runner/src/providers/adapter.h"
#include "apps/runner/src/runs/handle.h"
#include "apps/runner/src/team_suggest/schema.h"
#include "apps/runner/src/transport/sender.h"
#include "common/contract/brief.h"
#include "common/contract/run_start.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::runner::team_suggest {

// The task's key in the run table, which is also the question's run id
// ("run.cancel" names it).
inline constexpr std::string_view kTaskKeyPrefix = "team-suggest:";
inline constexpr Sentinel ErrSchemaInvalid{"suggestion_schema_invalid"};

// The instruction text the prompt starts with; it ends with one line break.
extern const std::string_view kInstructions;

std::string task_key(std::string_view task_id);

// The analysis read from an answer: "options" an array of anything,
// "unknowns" an array of strings, every other member kept as it is.
struct Analysis {
  json::Ordered options;
  json::Ordered unknowns;
  json::Ordered others = json::Ordered::object();
};
// Refuses an object without either member, with either of the wrong type or
// with a member named twice (the reader of json_reply already refuses
// duplicate names).
Result<Analysis> read_analysis(const json::Ordered& v);
std::string write_analysis(const Analysis& a);

// The instructions, the schema, "\n\nEvidence packet:\n" and the input as
// compact JSON. Fails when the input is no JSON.
Result<std::string> prompt(std::string_view input);

// The one-shot run of the question: run id, provider, model, effort, the
// prompt and no tools of any kind.
contract::RunStart request(const contract::TeamSuggest& command);

// Asks, reads and sends the result frame through sender. adapter is null
// when the provider has none.
boost::asio::awaitable<void> run(transport::Sender sender, contract::TeamSuggest command,
                                 std::shared_ptr<const providers::ProviderAdapter> adapter, runs::Control cancel,
                                 oneshot::Limits limits = {});

}  // namespace morvalix::runner::team_suggest
