// Projects, project patches and their checks, and the team records: members
// (Worker) with their role defaults, team settings, templates, project teams
// and the team snapshot a plan is made with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/store/plan_thread_types.h"

namespace morvalix::store {

// One row of the projects table as the API shows it.
struct Project {
  std::string id;
  std::string name;
  std::string path;
  std::optional<std::int64_t> hue;
  std::int64_t position = 0;
  std::string provider;
  std::string model;
  std::string effort;
  timefmt::Time created_at;
  std::string kind;
  std::optional<std::string> gate_command;
  std::optional<std::string> setup_command;
  std::string baseline_mode;
  std::int64_t check_timeout_minutes = 0;
  bool auto_relay = false;
  bool auto_approve = false;
  bool gate_command_off = false;
  bool setup_command_off = false;
  bool brand = false;
};

// Longest gate or setup command, in Unicode code points.
inline constexpr std::size_t kMaxProjectCommand = 500;
inline constexpr std::int64_t kMinCheckTimeout = 1;
inline constexpr std::int64_t kMaxCheckTimeout = 180;

// A partial update: an absent key leaves the value unchanged. The six raw
// keys stay undecoded so the checks can tell an absent key from null.
struct ProjectPatch {
  std::optional<bool> gate_command_off;
  std::optional<bool> setup_command_off;
  RawValue auto_relay;
  RawValue auto_approve;
  RawValue check_timeout_minutes;
  RawValue baseline_mode;
  RawValue gate_command;
  RawValue setup_command;
  std::optional<std::string> name;
  std::optional<std::string> path;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::int64_t> hue;
  std::optional<std::int64_t> position;

  struct CommandsResult {
    std::optional<std::string> gate_command;
    std::optional<std::string> setup_command;
  };
  // Both commands, and every failed check (commands, baseline, timeout,
  // automation, in that order) joined by line breaks.
  std::pair<CommandsResult, std::optional<Error>> Commands() const;
  Result<std::optional<std::int64_t>> CheckTimeout() const;
  Result<std::optional<std::string>> Baseline() const;
  // A project refuses an explicit null (it cannot inherit).
  std::pair<AutomationValues, std::optional<Error>> Automation() const;
};

// Decodes a project patch from the API's JSON object.
Result<ProjectPatch> DecodeProjectPatch(const json::Ordered& v);

// "all", or a list of names (an empty list allows none).
struct Selection {
  bool all = true;
  std::vector<std::string> names;
  bool operator==(const Selection&) const = default;
};

struct Tools {
  std::vector<std::string> builtin;
  Selection mcp;
  Selection skills;
  bool operator==(const Tools&) const = default;
};

struct Worker {
  std::optional<std::vector<std::string>> handoff_to;
  std::string id;
  std::string role;
  std::string name;
  std::string color;
  std::int64_t glyph = 0;
  std::string avatar;
  std::string specialty;
  std::optional<std::vector<std::string>> write_scope;
  std::string provider;
  std::string model;
  std::string effort;
  std::string instructions;
  std::int64_t instructions_version = 0;
  std::string description;
  std::string permission;
  std::optional<Tools> tools;
  std::optional<std::int64_t> copies;
  bool paused = false;

  bool operator==(const Worker&) const = default;

  // Fills empty fields with the role's defaults, in place.
  void Defaults();
  // How many copies may run at once: at least 1.
  std::int64_t LaneLimit() const;
  // The roles that take implementation tasks.
  bool CanWork() const;
};

// Decodes a member and fills its role defaults.
Result<Worker> DecodeWorker(const json::Ordered& v);
// The member's JSON in its declared order with its omission rules.
void EncodeWorker(json::Writer& w, const Worker& worker);

struct TeamSettings {
  bool experiment_optional_roles = false;
  std::int64_t handoff_limit = 0;
  std::int64_t fix_rounds = 0;
  std::int64_t max_runs_per_plan = 0;
  std::optional<std::int64_t> token_budget_per_plan;
  bool operator==(const TeamSettings&) const = default;
};

struct Team {
  std::vector<Worker> workers;
  TeamSettings settings;
  bool operator==(const Team&) const = default;
};

// The settings object in its declared order (experiment_optional_roles left
// out when false, token_budget_per_plan null when absent).
void EncodeTeamSettings(json::Writer& w, const TeamSettings& s);
// The workers array, each member through EncodeWorker.
void EncodeWorkers(json::Writer& w, const std::vector<Worker>& workers);
// {"workers":[...],"settings":{...}}: the bytes the team snapshot hash covers.
void EncodeTeam(json::Writer& w, const Team& t);
std::string WorkersJSON(const std::vector<Worker>& workers);
std::string TeamSettingsJSON(const TeamSettings& s);

Result<Team> DecodeTeam(const json::Ordered& workers, const json::Ordered& settings);

struct TeamTemplate {
  std::string id;
  std::string name;
  bool is_default = false;
  std::int64_t current_version = 0;
  Team team;
  timefmt::Time created_at;
  timefmt::Time updated_at;
};

struct ProjectTeam {
  std::string project_id;
  std::optional<std::string> source_template_id;
  std::optional<std::int64_t> source_version;
  std::optional<std::int64_t> template_version;
  Team team;
  timefmt::Time updated_at;
};

struct TeamSnapshot {
  std::string source;
  std::string source_name;
  std::string project_id;
  std::optional<std::string> source_template_id;
  std::optional<std::int64_t> source_version;
  Team team;
  std::string hash;
};

// Reply and record JSON, members in declared order; the team's workers and
// settings sit at the record's top level.
void write_json(json::Writer& w, const Project& p);
void write_json(json::Writer& w, const TeamTemplate& t);
void write_json(json::Writer& w, const ProjectTeam& t);
void write_json(json::Writer& w, const TeamSnapshot& s);

}  // namespace morvalix::store
