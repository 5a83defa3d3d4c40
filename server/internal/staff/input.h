// What callers ask the staff service to store: an agent definition with its
// routines, or one routine, as decoded from request bodies and tool
// arguments. Plain values; the rules that check them are in rules.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/staff/schedule/schedule.h"
#include "server/internal/store/staffstore/records.h"

namespace morvalix::staff {

using store::staffstore::Output;
using store::staffstore::OwnSkill;

// A schedule the input did not carry: its empty kind passes no rule.
inline schedule::Schedule noSchedule() { return schedule::Schedule{.Kind = ""}; }

struct RoutineInput {
  std::string Name;
  std::string Instructions;
  schedule::Schedule Schedule = noSchedule();
  std::string Missed;
  bool Enabled = false;
};

// A routine an agent proposes from its chat: the routine's fields, where it
// writes besides its report, and which fields the agent chose unasked.
struct RoutineDraft {
  RoutineInput Input;
  std::vector<std::string> Writes;
  std::vector<std::string> Suggested;
};

struct AgentInput {
  std::string Name;
  std::string Avatar;
  std::string Instructions;
  std::string Provider;
  std::string Model;
  std::string Effort;
  std::string Permission;
  std::optional<store::Tools> Tools;         // absent gets the default tools
  std::optional<store::Selection> Plugins;   // absent allows all
  std::vector<std::string> APITemplates;
  std::optional<std::vector<Output>> Outputs;  // absent differs from an empty list
  std::vector<OwnSkill> OwnSkills;
  schedule::Schedule Schedule = noSchedule();
  std::string Missed;
  std::int64_t MaxRunsPerDay = 0;  // 0 takes the default
  std::int64_t MaxMinutes = 0;     // 0 takes the default
  bool Enabled = false;
  std::vector<RoutineInput> Routines;
  std::string ProjectID;
};

// Readers of the JSON forms. Unknown members are ignored and null reads as
// absent; a member of the wrong type refuses the whole value.
Result<RoutineInput> ReadRoutineInput(const json::Ordered& v);
// The draft is read strictly: a member outside its fields, or a null one,
// refuses it.
Result<RoutineDraft> ReadRoutineDraft(const json::Ordered& v);
Result<AgentInput> ReadAgentInput(const json::Ordered& v);
// A schedule member's value, as the staff store reads a stored one.
Result<schedule::Schedule> ReadSchedule(const json::Ordered& v);

}  // namespace morvalix::staff
