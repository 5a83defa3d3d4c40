// Records of the two one-off question tasks: the team suggestion
// ("team.suggest" / "team.suggestion.result") and the agent brief
// ("agent.brief" / "agent.brief.result"), with the validity rule of a brief.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::contract {

inline constexpr std::size_t kMaxBriefListItems = 10;

// The brief task's error code for an answer without a valid brief.
inline constexpr Sentinel ErrBriefInvalid{"brief_invalid"};

struct TeamSuggest {
  std::string cid;
  std::string task_id;
  std::string provider;
  std::string model;
  std::string effort;
  std::string input = "null";  // the evidence document as JSON text

  // task_id, provider and model non-empty; effort never "ultra".
  bool valid() const;
  bool operator==(const TeamSuggest&) const = default;
};

Result<TeamSuggest> read_team_suggest(const json::Ordered& v);
// Server form: cid, kind, task_id, provider, model, effort, input.
Result<void> write(json::Writer& w, const TeamSuggest& v);

struct AnalysisUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<double> cost_usd;
  bool operator==(const AnalysisUsage&) const = default;
};

void write(json::Writer& w, const AnalysisUsage& u);
Result<AnalysisUsage> read_analysis_usage(const json::Ordered& v);

// The runner's result; every member written, absent ones as null.
struct TeamSuggestionResult {
  std::string task_id;
  std::optional<std::string> result;  // JSON text of the suggestion
  std::optional<std::string> error;
  AnalysisUsage usage;
  bool operator==(const TeamSuggestionResult&) const = default;
};
Result<void> write_members(json::Writer& w, const TeamSuggestionResult& v);

// The server's record of the same frame.
struct ServerTeamSuggestionResult {
  std::uint64_t tseq = 0;
  std::string kind = "team.suggestion.result";
  std::string task_id;
  std::string result;  // raw JSON text; "null" when the runner sent null
  std::string error;
  AnalysisUsage usage;
  bool operator==(const ServerTeamSuggestionResult&) const = default;
};
Result<void> write(json::Writer& w, const ServerTeamSuggestionResult& v);

enum class Speaker { user, assistant };
std::string_view name(Speaker s);

struct TranscriptMessage {
  std::string message_id;
  Speaker role = Speaker::user;
  std::string text;
  bool operator==(const TranscriptMessage&) const = default;
};

struct AgentBrief {
  std::string cid;
  std::string task_id;
  std::string provider;
  std::optional<std::string> model;
  std::vector<TranscriptMessage> transcript;

  bool valid() const { return !task_id.empty() && !provider.empty(); }
  bool operator==(const AgentBrief&) const = default;
};

Result<AgentBrief> read_agent_brief(const json::Ordered& v);
// Server form: cid, kind, task_id, provider, model (unless empty), transcript.
void write(json::Writer& w, const AgentBrief& v);

struct BriefItem {
  std::string text;
  std::vector<std::string> sources;
  bool operator==(const BriefItem&) const = default;
};

struct Brief {
  BriefItem goal;
  std::vector<BriefItem> decisions;
  std::vector<BriefItem> out_of_scope;
  std::vector<BriefItem> open_questions;
  bool operator==(const Brief&) const = default;
};

void write(json::Writer& w, const Brief& b);
// A stored or received brief in its exact form (every member required).
Result<Brief> read_brief(const json::Ordered& v);
// An item of an agent's answer: {text, sources} or [text, sources].
Result<BriefItem> read_brief_item(const json::Ordered& v);

// A brief read the forgiving way: unknown members are ignored, a null reads
// as absent, and a member of the wrong JSON type is skipped while the rest is
// still read. out holds whatever could be read; the result is the first
// problem met.
Result<void> read_brief_loose(const json::Ordered& v, Brief& out);

// A brief as a person edits it: a member nobody knows or of the wrong JSON
// type refuses the whole brief, at every depth. Absent or null members read
// as empty; which of them are required is the caller's check on the raw text.
Result<Brief> read_brief_strict(const json::Ordered& v);

// The runner's result; brief and error left out when absent.
struct AgentBriefResult {
  std::string task_id;
  std::optional<Brief> brief;
  std::optional<std::string> error;
  bool operator==(const AgentBriefResult&) const = default;
};
void write_members(json::Writer& w, const AgentBriefResult& v);

struct ServerAgentBriefResult {
  std::uint64_t tseq = 0;
  std::string kind = "agent.brief.result";
  std::string task_id;
  std::string brief;  // raw JSON text, empty when absent
  std::string error;
  bool operator==(const ServerAgentBriefResult&) const = default;
};
Result<void> write(json::Writer& w, const ServerAgentBriefResult& v);

}  // namespace morvalix::contract
