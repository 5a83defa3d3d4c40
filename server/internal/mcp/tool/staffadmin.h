// What the chat's "staff" tool calls to read and manage Staff agents: the
// staff service's reads, its agent and routine writes, and the Agent
// builder's drafts. The composition root adapts the real services; any of
// them may be absent, and the tool then answers that staff management is
// unavailable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/mcp/tool/tool.h"
#include "server/internal/staff/input.h"
#include "server/internal/staff/service.h"
#include "server/internal/store/staffstore/records.h"

namespace morvalix::mcp::tool {

using BeforeClaim = staff::Service::BeforeClaim;

class StaffReader {
 public:
  virtual ~StaffReader() = default;
  // An empty project lists every project's agents, in creation order.
  virtual morvalix::Result<std::vector<staff::AgentView>> Agents(const Context& ctx,
                                                                 const std::string& project_id) = 0;
  virtual morvalix::Result<std::vector<store::staffstore::Run>> AgentRuns(const Context& ctx,
                                                                          const std::string& agent_id,
                                                                          std::int64_t limit) = 0;
  virtual morvalix::Result<std::vector<store::staffstore::InboxRun>> Inbox(const Context& ctx,
                                                                           const std::string& project_id,
                                                                           std::int64_t limit) = 0;
  // "" for a run without report; store::staffstore::ErrNotFound for an unknown run.
  virtual morvalix::Result<std::string> Report(const Context& ctx, const std::string& run_id) = 0;
};

class StaffWriter {
 public:
  virtual ~StaffWriter() = default;
  // The definition normalised, or the service's refusal (staff::ErrInvalid).
  virtual morvalix::Result<staff::AgentInput> Check(const Context& ctx, const std::string& project_id,
                                                    staff::AgentInput in) = 0;
  virtual morvalix::Result<store::staffstore::Agent> Update(const Context& ctx, const std::string& id,
                                                            staff::AgentInput in) = 0;
  virtual morvalix::Result<void> SetEnabled(const Context& ctx, const std::string& id, bool enabled) = 0;
  virtual morvalix::Result<void> Delete(const Context& ctx, const std::string& id) = 0;
  // Starts the agent's first routine now; staff::ErrBusy while it runs.
  // `before` gets the run's id before its claim (staff::Service::RunRoutine).
  virtual morvalix::Result<store::staffstore::Run> RunNow(const Context& ctx, const std::string& agent_id,
                                                          const BeforeClaim& before) = 0;
};

class RoutineWriter {
 public:
  virtual ~RoutineWriter() = default;
  // The card of a raw routine definition, checked as a new routine of the agent.
  virtual morvalix::Result<staff::RoutineProposal> PrepareRoutine(const Context& ctx, const std::string& agent_id,
                                                                  std::string_view raw) = 0;
  virtual morvalix::Result<staff::RoutineInput> CheckRoutine(const Context& ctx, const std::string& agent_id,
                                                             const std::string& routine_id,
                                                             staff::RoutineInput in) = 0;
  virtual morvalix::Result<store::staffstore::Routine> CreateRoutine(const Context& ctx,
                                                                     const std::string& agent_id,
                                                                     staff::RoutineInput in) = 0;
  virtual morvalix::Result<store::staffstore::Routine> UpdateRoutine(const Context& ctx, const std::string& id,
                                                                     staff::RoutineInput in) = 0;
  // An agent keeps its last routine (staff::ErrInvalid).
  virtual morvalix::Result<void> DeleteRoutine(const Context& ctx, const std::string& id) = 0;
  virtual morvalix::Result<store::staffstore::Run> RunRoutine(const Context& ctx, const std::string& id,
                                                              const BeforeClaim& before) = 0;
};

class AgentDrafts {
 public:
  virtual ~AgentDrafts() = default;
  // The checked draft and the card's {"project","missing","suggested"}.
  virtual morvalix::Result<std::pair<staff::AgentInput, json::Ordered>> PrepareAgent(const Context& ctx,
                                                                                     const std::string& project_id,
                                                                                     std::string_view raw) = 0;
  // The draft's agent, made once per card id.
  virtual morvalix::Result<store::staffstore::Agent> CreateFromDraft(const Context& ctx,
                                                                     const std::string& project_id,
                                                                     const std::string& card_id,
                                                                     staff::AgentInput in) = 0;
};

}  // namespace morvalix::mcp::tool
