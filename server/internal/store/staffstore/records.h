// The staff records: agents with their outputs, own skills and schedule,
// routines, staff runs and their inbox entries, notices and API templates,
// with their JSON forms. Plain values; the readers decode the JSON columns
// the staff store keeps, the writers give each record's reply bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/store/team_types.h"

namespace morvalix::store::staffstore {

using Tools = store::Tools;
using Selection = store::Selection;

// When a routine or agent runs. The staff store keeps it as JSON and never
// interprets it; the scheduler owns the meaning of each kind.
struct Schedule {
  std::string Kind = "manual";
  std::int64_t Every = 0;         // "every", left out when 0
  std::string At;                 // "at", left out when empty
  std::vector<std::int64_t> Days; // "days", left out when empty
  std::int64_t Day = 0;           // "day", left out when 0
  timefmt::Time Once{};           // "once", left out when zero
  std::string TZ;                 // "tz", left out when empty
  bool operator==(const Schedule&) const = default;
};

// One of an agent's channels or datasets.
struct Output {
  std::string Name;
  std::string Integration;
  std::map<std::string, std::string> Settings;  // left out of the JSON when empty
  bool operator==(const Output&) const = default;
};

struct OwnSkill {
  std::string Name;
  std::string Description;
  std::string Body;
  bool operator==(const OwnSkill&) const = default;
};

struct Agent {
  std::string ID;
  std::string ProjectID;
  std::string Name;
  std::string Avatar;
  std::string Instructions;
  std::string Provider;
  std::string Model;
  std::string Effort;
  std::string Permission = "edits";
  std::optional<store::Tools> Tools;
  std::optional<store::Selection> Plugins;  // absent stores "all"
  std::vector<std::string> APITemplates;
  std::vector<Output> Outputs;
  std::vector<OwnSkill> OwnSkills;
  staffstore::Schedule Schedule;
  std::string Missed = "catch_up";
  std::int64_t MaxRunsPerDay = 24;
  std::int64_t MaxMinutes = 20;
  bool Enabled = true;
  timefmt::Time CreatedAt{};
  timefmt::Time UpdatedAt{};
};

// A project that staff agents may belong to.
struct Project {
  std::string ID;
  std::string Name;
  std::string Path;  // "" when the project has no folder
  bool operator==(const Project&) const = default;
};

// Where a project lives: its folder ("" without one) and whether it is an
// ordinary project rather than the drafts.
struct ProjectPlace {
  std::string Path;
  bool Linked = false;
};

struct Routine {
  std::string ID;
  std::string AgentID;
  std::string Name;
  std::string Instructions;  // "" means the agent's own instructions apply
  staffstore::Schedule Schedule;
  std::string Missed = "catch_up";
  bool Enabled = true;
  std::int64_t Position = 0;
  timefmt::Time CreatedAt{};
  timefmt::Time UpdatedAt{};
};

// What the scheduler's pass reads of a routine to tell whether it is due.
struct ScheduledRoutine {
  std::string ID;
  std::string AgentID;
  std::int64_t Position = 0;
  staffstore::Schedule Schedule;
  std::string Missed = "catch_up";
  timefmt::Time CreatedAt{};
};

// Run statuses and triggers as stored.
inline constexpr std::string_view kRunClaimed = "claimed";
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunDone = "done";
inline constexpr std::string_view kRunFailed = "failed";
inline constexpr std::string_view kRunSkipped = "skipped";
inline constexpr std::string_view kRunDeferred = "deferred";
inline constexpr std::string_view kRunBlocked = "blocked";
inline constexpr std::string_view kRunNeedsAttention = "needs_attention";
inline constexpr std::string_view kTriggerSchedule = "schedule";
inline constexpr std::string_view kTriggerCatchUp = "catch_up";
inline constexpr std::string_view kTriggerManual = "manual";
// The one reason the store chooses itself.
inline constexpr std::string_view kReasonInterrupted = "interrupted";

struct Run {
  using db_embed = void;

  std::string ID;
  std::string AgentID;
  std::optional<std::string> RoutineID;
  timefmt::Time Slot{};
  std::string Trigger;
  std::string Status;
  std::string Reason;
  std::optional<std::string> ThreadID;
  std::optional<std::string> RunID;
  std::optional<timefmt::Time> RetryAt;
  timefmt::Time CreatedAt{};
  std::optional<timefmt::Time> EndedAt;
  std::optional<timefmt::Time> SeenAt;
};

// The longest inbox summary, in characters.
inline constexpr std::size_t kSummaryChars = 160;

struct InboxRun {
  staffstore::Run Run;
  std::string AgentName;
  std::string ProjectID;
  bool HasReport = false;
  std::string RoutineName;  // "" when the run has no routine any more
  std::string Summary;
};

struct Notice {
  std::string ID;
  std::string AgentID;
  std::optional<std::string> RunID;
  std::string Title;
  std::string Body;
  timefmt::Time CreatedAt{};
  std::optional<timefmt::Time> SeenAt;
  std::string AgentName;  // read only
  std::string ProjectID;  // read only
};

struct APIParam {
  std::string Name;
  std::string Type;
  bool Required = false;
  std::string Description;
  bool operator==(const APIParam&) const = default;
};

struct APITemplate {
  std::string ID;
  std::string ProjectID;
  std::string Name;
  std::string Description;
  std::string Method;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string Body;
  std::vector<APIParam> Params;
  std::string SecretHeader;
  bool HasSecret = false;
  timefmt::Time CreatedAt{};
};

// JSON forms, members in declared order.
void write_json(json::Writer& w, const Schedule& s);
void write_json(json::Writer& w, const Tools& t);
void write_json(json::Writer& w, const Output& o);
void write_json(json::Writer& w, const OwnSkill& s);
void write_json(json::Writer& w, const Agent& a);
// The members of a record without its braces, for views that add their own.
void agent_members(json::Writer& w, const Agent& a);
void routine_members(json::Writer& w, const Routine& r);
void write_json(json::Writer& w, const Project& p);
void write_json(json::Writer& w, const Routine& r);
void write_json(json::Writer& w, const Run& r);
void write_json(json::Writer& w, const InboxRun& r);
void write_json(json::Writer& w, const Notice& n);
void write_json(json::Writer& w, const APIParam& p);
void write_json(json::Writer& w, const APITemplate& t);

// A record's compact JSON text.
template <class T>
std::string encode(const T& v) {
  json::Writer w;
  write_json(w, v);
  return w.take();
}
std::string encode_strings(const std::vector<std::string>& list);
std::string encode_selection(const Selection& s);
std::string encode_outputs(const std::vector<Output>& list);
std::string encode_skills(const std::vector<OwnSkill>& list);
std::string encode_headers(const std::map<std::string, std::string>& headers);
std::string encode_params(const std::vector<APIParam>& list);

// Readers of the stored JSON texts. Members the record does not know are
// ignored (older and newer rows read alike); a member of the wrong type fails.
Result<Schedule> decode_schedule(std::string_view text);
Result<Tools> decode_tools(std::string_view text);
Result<Selection> decode_selection(std::string_view text);
Result<std::vector<std::string>> decode_strings(std::string_view text);
Result<std::vector<Output>> decode_outputs(std::string_view text);
Result<std::vector<OwnSkill>> decode_skills(std::string_view text);
Result<std::map<std::string, std::string>> decode_headers(std::string_view text);
Result<std::vector<APIParam>> decode_params(std::string_view text);

// The inbox line of a report: its first line without the leading "#" and
// space characters, trimmed of spaces, cut to kSummaryChars characters.
std::string Summary(std::string_view report);

}  // namespace morvalix::store::staffstore
