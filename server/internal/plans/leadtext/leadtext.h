// Everything the plan service says to a team's lead, and the brief it says
// it from: the brief checks and rendering, the versioned output contract
// with the team roster, the follow-up prompts (explore, fix, answers,
// revise, continue) and the triage packet of a user's note during work.
// Pure functions without state; any thread may call them.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/brief.h"
#include "common/contract/plan.h"
#include "server/internal/store/team_types.h"

namespace morvalix::plans::leadtext {

// ---- Brief ----------------------------------------------------------------

// A checked brief: the cleaned record, returned also when it is refused, and
// whether it was accepted.
struct BriefCheck {
  contract::Brief brief;
  bool ok = false;
};

// The brief written by the runner's brief task. Items keep only the sources
// in known (order and repeats kept) and their trimmed text; a list item left
// without text or source is dropped; ok tells whether the goal survived.
// Text that cannot be read gives ok false and the brief as far as it was read.
BriefCheck SourcedBrief(std::string_view raw, const std::set<std::string>& known);

// A brief edited by the user: read strictly, the four lists all present and
// not null, texts trimmed, sources kept as given (absent or null: empty).
// ok when the goal and every list item keep a text.
BriefCheck EditedBrief(std::string_view raw);

// The brief as the lead reads it (sources are not shown).
std::string Render(const contract::Brief& brief);

// The first of keys that the object in raw lacks or holds as null; empty when
// none. Text that is not a JSON object lacks every key.
std::string missingKey(std::string_view raw, std::span<const std::string_view> keys);

// ---- Output contract --------------------------------------------------------

// The first line of each version names it.
inline constexpr std::string_view kContractV4 = "lead-contract.v4";
inline constexpr std::string_view kContractV9 = "lead-contract.v9";

// The pipeline-1 contract followed by the team roster (workers in team order,
// each with its role defaults applied).
std::string Instructions(const std::vector<store::Worker>& workers);
// Each later version is its predecessor with the marker and some phrases
// replaced and new sections appended; version 9 is the one pipeline 2 uses.
std::string InstructionsV5(const std::vector<store::Worker>& workers);
std::string InstructionsV6(const std::vector<store::Worker>& workers);
std::string InstructionsV7(const std::vector<store::Worker>& workers);
std::string InstructionsV8(const std::vector<store::Worker>& workers);
std::string InstructionsV9(const std::vector<store::Worker>& workers);

// The fixed question policy for the time after work starts; other roles'
// instructions carry the same text.
std::string_view question_policy();

// ---- Prompts ---------------------------------------------------------------

// The first message of an exploration: the rendered brief and the request to
// explore.
std::string Explore(const contract::Brief& brief);

// The findings of a failed validation, one per line, with the request to
// answer with the whole plan again.
std::string Fix(const std::vector<contract::PlanReason>& findings);

// The user's answers to the plan's decisions, in plan order; decisions
// without an entry in answers (decision id -> answer) are left out.
std::string Answers(const std::vector<contract::PlanDecision>& decisions,
                    const std::map<std::string, std::string>& answers);
// The form in use: asks again only about gaps the answers left open.
std::string AnswersV2(const std::vector<contract::PlanDecision>& decisions,
                      const std::map<std::string, std::string>& answers);

// A revision asked by the user (note already trimmed by the caller).
std::string Revise(std::string_view note);
// The user's reply while the lead is talking instead of planning.
std::string Continue(std::string_view note);

// ---- Triage packet ---------------------------------------------------------

// What the triage packet shows of a stored plan. brief and plan are the
// stored JSON texts (empty: none), tasks the JSON array of the plan's task
// work records as the store writes them (empty: none), workers the plan's
// frozen team.
struct TriagePlan {
  std::string brief;
  std::string plan;
  std::string tasks;
  std::vector<store::Worker> workers;
};

// One compact JSON object: brief, note, plan, tasks, validation_error,
// workers. Empty when a stored text is not valid JSON.
std::string Triage(const TriagePlan& plan, std::string_view note, std::string_view validation_error);

}  // namespace morvalix::plans::leadtext
