// The records of a team suggestion: the job (one analysis of a project's
// repository evidence by an agent) with its engine, cost and validated
// result, the analysis input kept beside it, the option views the review
// shows and the applied state that apply and undo answer. Plain values; no
// state, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "common/time/time.h"
#include "server/internal/store/team_types.h"
#include "server/internal/teamprofile/teamprofile.h"

namespace morvalix::teamsuggest::spec {

// The status of an answer that found no job; never stored.
inline constexpr std::string_view kStatusNone = "none";

struct Engine {
  std::string provider;
  std::string model;
  std::string effort;
  bool operator==(const Engine&) const = default;
};

struct Tokens {
  std::int64_t min = 0;
  std::int64_t max = 0;
  bool operator==(const Tokens&) const = default;
};

// The estimate fills estimated_tokens; the runner's usage report fills the
// last three.
struct Cost {
  Tokens estimated_tokens;
  std::optional<double> estimated_usd;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<double> cost_usd;
  bool operator==(const Cost&) const = default;
};

struct Member {
  store::Worker worker;
  std::string reason;
  std::vector<teamprofile::Citation> evidence;
  std::string confidence;
  std::vector<std::string> unknowns;
  teamprofile::Sections profile;
  bool operator==(const Member&) const = default;
};

struct Option {
  std::string size;
  std::vector<Member> members;
  std::string reason;
  std::vector<teamprofile::Citation> evidence;
  std::string confidence;
  std::vector<std::string> unknowns;
  bool operator==(const Option&) const = default;
};

struct Result {
  std::vector<Option> options;
  std::vector<std::string> unknowns;
  bool operator==(const Result&) const = default;
};

// The analysis input sent to the runner. The store keeps it as it is, so its
// members stay JSON values.
struct Input {
  json::Ordered evidence;
  json::Ordered memories;
  json::Ordered current;
  json::Ordered profiles;
  json::Ordered providers;
  json::Ordered quotas;
  bool operator==(const Input&) const = default;
};

struct Job {
  std::string ID;
  std::string ProjectID;
  std::string Status;  // "running", "ready", "failed"; "none" in answers only
  std::vector<std::string> Progress;
  std::string Fingerprint;
  spec::Engine Engine;
  spec::Cost Cost;
  std::optional<spec::Result> Result;
  std::string Error;
  timefmt::Time CreatedAt{};
  timefmt::Time UpdatedAt{};
  std::optional<timefmt::Time> AppliedAt;
  // Not part of the job's JSON.
  spec::Input Input;
  bool operator==(const Job&) const = default;
};

// One option as the review shows it, with the history estimate of its
// composition.
struct OptionView {
  std::optional<std::int64_t> tokens_per_plan;
  std::int64_t history_plans = 0;
  spec::Option Option;
};

// The project's team and active profiles after an apply or undo.
struct Applied {
  store::ProjectTeam team;
  std::vector<teamprofile::Profile> profiles;
  std::string template_id;
};

void write_json(json::Writer& w, const Engine& e);
void write_json(json::Writer& w, const Cost& c);
void write_json(json::Writer& w, const Member& m);
void write_json(json::Writer& w, const Option& o);
void write_json(json::Writer& w, const Result& r);
void write_json(json::Writer& w, const Input& in);
// Every member but the input; result and applied_at null when absent, error
// left out when empty.
void write_json(json::Writer& w, const Job& j);
void write_json(json::Writer& w, const Applied& a);
// The members alone, for records that carry them at their own top level.
void write_members(json::Writer& w, const Option& o);
void write_members(json::Writer& w, const Job& j);
std::string JobJSON(const Job& j);
std::string InputJSON(const Input& in);

// Readers: unknown members are ignored, absent or null members stay empty.
morvalix::Result<Job> DecodeJob(const json::Ordered& v);
morvalix::Result<Input> DecodeInput(const json::Ordered& v);
morvalix::Result<spec::Result> DecodeResult(const json::Ordered& v);
morvalix::Result<Applied> DecodeApplied(const json::Ordered& v);
morvalix::Result<store::ProjectTeam> DecodeProjectTeam(const json::Ordered& v);

}  // namespace morvalix::teamsuggest::spec
