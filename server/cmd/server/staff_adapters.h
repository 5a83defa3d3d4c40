// The staff service's narrow interfaces over the real services: role runs
// of the run registry, provider quotas of the event store, the memory
// context builder, and the change hook that turns every staff run change
// into a "staff.run_changed" event; and the staff service as the staff-agent
// tools call it.
#pragma once

#include <memory>
#include <string>

#include "common/keychain/keychain.h"
#include "common/threads/threads.h"
#include "server/internal/mcp/tool/staff.h"
#include "server/internal/mcp/tool/staffadmin.h"
#include "server/internal/memory/builder.h"
#include "server/internal/replay/buffer.h"
#include "server/internal/runs/service.h"
#include "server/internal/staff/service.h"
#include "server/internal/staff/agentbuilder/agentbuilder.h"
#include "server/internal/store/eventstore/store.h"

namespace morvalix::server {

class StaffRuns final : public staff::Runs {
 public:
  explicit StaffRuns(runs::Service& runs) : runs_(runs) {}
  Result<void> Cancel(const Context& ctx, const std::string& run_id) override { return runs_.Cancel(ctx, run_id); }
  Result<std::string> StartRole(const Context& ctx, const runs::RoleStart& req) override;

 private:
  runs::Service& runs_;
};

class StaffQuotas final : public staff::QuotaSource {
 public:
  explicit StaffQuotas(store::eventstore::Store& events) : events_(events) {}
  Result<std::vector<store::ProviderQuota>> Quotas(const Context& ctx) override { return events_.Quotas(ctx); }

 private:
  store::eventstore::Store& events_;
};

class StaffMemory final : public staff::Memory {
 public:
  explicit StaffMemory(memory::Builder& builder) : b_(builder) {}
  Result<runs::MemoryContext> RoleContext(const Context& ctx, const staff::RoleQuery& q) override;

 private:
  memory::Builder& b_;
};

// The run registry's approval cards, for API calls that write.
class StaffActions final : public staff::Actions {
 public:
  explicit StaffActions(runs::Service& runs) : runs_(runs) {}
  Result<void> RequestAction(const Context& ctx, const std::string& run_id, const std::string& tool,
                             const std::string& summary, const json::Ordered& detail) override {
    return runs_.RequestAction(ctx, run_id, tool, summary, detail);
  }

 private:
  runs::Service& runs_;
};

// The staff store's change hook: each change appends its event on a thread
// of its own, since the change may be made on the bus's own commit path
// (a run end) where waiting for the next commit would never return. Close
// waits for the appends under way; later changes are dropped.
class StaffEvents {
 public:
  explicit StaffEvents(std::shared_ptr<replay::Buffer> bus) : bus_(std::move(bus)) {}
  ~StaffEvents() { Close(); }
  void Changed(const std::string& run_id);
  void Close();

 private:
  std::shared_ptr<replay::Buffer> bus_;
  threads::ThreadSet appends_;
};

// Integration account state in the staff store's settings.
class StaffState final : public staff::integration::State {
 public:
  explicit StaffState(store::staffstore::Store& s) : s_(s) {}
  Result<void> DeleteState(const Context& ctx, std::string_view id) override { return s_.DeleteState(ctx, id); }
  Result<bool> LoadState(const Context& ctx, std::string_view id, json::Ordered& dest) override {
    return s_.LoadSetting(ctx, store::staffstore::stateKey(id), dest);
  }
  Result<void> SaveState(const Context& ctx, std::string_view id, const json::Ordered& value) override {
    return s_.SaveSetting(ctx, store::staffstore::stateKey(id), value);
  }

 private:
  store::staffstore::Store& s_;
};

// Integration secrets in the staff area's keychain, never the database.
class StaffSecrets final : public staff::integration::Secrets {
 public:
  explicit StaffSecrets(keychain::Keychain k) : k_(std::move(k)) {}
  Result<void> Delete(const std::string& id) override { return k_.Delete(id); }
  Result<std::string> Get(const std::string& id) override { return k_.Get(id); }
  Result<void> Put(const std::string& id, const std::string& value) override { return k_.Put(id, value); }
  std::optional<std::function<Result<std::string>()>> Begin(const std::string& id) override { return k_.Begin(id); }

 private:
  keychain::Keychain k_;
};

// The staff-agent tools' backend: messages to the agent's channels, rows to
// its datasets, API template calls, and propose_routine's card, encoded for
// the agent.
class MCPStaff final : public mcp::tool::Staff {
 public:
  explicit MCPStaff(staff::Service& s) : s_(s) {}
  Result<std::string> ProposeRoutine(const Context& ctx, const mcp::tool::Scope& scope,
                                     std::string_view raw) override;
  Result<std::string> SendMessage(const Context& ctx, const mcp::tool::Scope& scope, const std::string& channel,
                                  const std::string& title, const std::string& text) override {
    return s_.SendMessage(ctx, scope.TaskID, scope.WorkerID, channel, title, text);
  }
  Result<mcp::tool::APIResponse> APICall(const Context& ctx, const mcp::tool::Scope& scope, const std::string& name,
                                         const json::Ordered& params) override {
    auto r = s_.APICall(ctx, scope.TaskID, scope.WorkerID, scope.RunID, name, params);
    if (!r) return fail(r.error());
    return mcp::tool::APIResponse{.Status = r->Status, .Body = std::move(r->Body), .Truncated = r->Truncated};
  }
  Result<std::string> AppendRow(const Context& ctx, const mcp::tool::Scope& scope, const std::string& dataset,
                                const std::vector<std::string>& columns,
                                const std::vector<json::Ordered>& values) override {
    return s_.AppendRow(ctx, scope.TaskID, scope.WorkerID, dataset, columns, values);
  }

 private:
  staff::Service& s_;
};

// The Agent builder as propose_agent calls it.
class MCPBuilder final : public mcp::tool::Builder {
 public:
  explicit MCPBuilder(staff::agentbuilder::Service& b) : b_(b) {}
  Result<std::string> ProposeAgent(const Context& ctx, const mcp::tool::Scope& scope, std::string_view raw) override;

 private:
  staff::agentbuilder::Service& b_;
};

// The staff service as the chat's staff tool reads and changes it.
class MCPStaffAdmin final : public mcp::tool::StaffReader,
                            public mcp::tool::StaffWriter,
                            public mcp::tool::RoutineWriter {
 public:
  explicit MCPStaffAdmin(staff::Service& s) : s_(s) {}
  Result<std::vector<staff::AgentView>> Agents(const Context& ctx, const std::string& project_id) override {
    return s_.Agents(ctx, project_id);
  }
  Result<std::vector<store::staffstore::Run>> AgentRuns(const Context& ctx, const std::string& agent_id,
                                                        std::int64_t limit) override {
    return s_.AgentRuns(ctx, agent_id, limit);
  }
  Result<std::vector<store::staffstore::InboxRun>> Inbox(const Context& ctx, const std::string& project_id,
                                                         std::int64_t limit) override {
    return s_.Inbox(ctx, project_id, limit);
  }
  Result<std::string> Report(const Context& ctx, const std::string& run_id) override {
    return s_.Report(ctx, run_id);
  }
  Result<staff::AgentInput> Check(const Context& ctx, const std::string& project_id, staff::AgentInput in) override {
    return s_.Check(ctx, project_id, std::move(in));
  }
  Result<store::staffstore::Agent> Update(const Context& ctx, const std::string& id, staff::AgentInput in) override {
    return s_.Update(ctx, id, std::move(in));
  }
  Result<void> SetEnabled(const Context& ctx, const std::string& id, bool enabled) override {
    return s_.SetEnabled(ctx, id, enabled);
  }
  Result<void> Delete(const Context& ctx, const std::string& id) override { return s_.Delete(ctx, id); }
  Result<store::staffstore::Run> RunNow(const Context& ctx, const std::string& agent_id,
                                        const mcp::tool::BeforeClaim& before) override {
    return s_.RunNow(ctx, agent_id, before);
  }
  Result<staff::RoutineProposal> PrepareRoutine(const Context& ctx, const std::string& agent_id,
                                                std::string_view raw) override {
    return s_.PrepareRoutine(ctx, agent_id, raw);
  }
  Result<staff::RoutineInput> CheckRoutine(const Context& ctx, const std::string& agent_id,
                                           const std::string& routine_id, staff::RoutineInput in) override {
    return s_.CheckRoutine(ctx, agent_id, routine_id, std::move(in));
  }
  Result<store::staffstore::Routine> CreateRoutine(const Context& ctx, const std::string& agent_id,
                                                   staff::RoutineInput in) override {
    return s_.CreateRoutine(ctx, agent_id, std::move(in));
  }
  Result<store::staffstore::Routine> UpdateRoutine(const Context& ctx, const std::string& id,
                                                   staff::RoutineInput in) override {
    return s_.UpdateRoutine(ctx, id, std::move(in));
  }
  Result<void> DeleteRoutine(const Context& ctx, const std::string& id) override { return s_.DeleteRoutine(ctx, id); }
  Result<store::staffstore::Run> RunRoutine(const Context& ctx, const std::string& id,
                                            const mcp::tool::BeforeClaim& before) override {
    return s_.RunRoutine(ctx, id, before);
  }

 private:
  staff::Service& s_;
};

// The Agent builder's drafts, for the staff tool's create.
class MCPAgentDrafts final : public mcp::tool::AgentDrafts {
 public:
  explicit MCPAgentDrafts(staff::agentbuilder::Service& b) : b_(b) {}
  Result<std::pair<staff::AgentInput, json::Ordered>> PrepareAgent(const Context& ctx, const std::string& project_id,
                                                                   std::string_view raw) override {
    return b_.PrepareAgent(ctx, project_id, raw);
  }
  Result<store::staffstore::Agent> CreateFromDraft(const Context& ctx, const std::string& project_id,
                                                   const std::string& card_id, staff::AgentInput in) override {
    return b_.CreateFromDraft(ctx, project_id, card_id, std::move(in));
  }

 private:
  staff::agentbuilder::Service& b_;
};

// The envelope of one staff run change.
contract::Envelope staffRunChanged(const std::string& run_id, timefmt::Time now, const std::string& id);

}  // namespace morvalix::server
