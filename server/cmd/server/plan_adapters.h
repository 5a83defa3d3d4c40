// The plan service's and the plan and memory routes' narrow interfaces over
// the stores, the run registry, the runner link and the event bus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/internal/httpapi/memoryapi/memoryapi.h"
#include "server/internal/httpapi/officeapi/officeapi.h"
#include "server/internal/httpapi/planapi/planapi.h"
#include "server/internal/plans/service.h"
#include "server/internal/relay/hub.h"
#include "server/internal/runs/service.h"
#include "server/internal/store/stores/stores.h"
#include "server/internal/store/threadstore/attachment_adapter.h"
#include "server/internal/replay/buffer.h"
#include "server/internal/store/eventstore/store.h"
#include "server/internal/store/planstore/store.h"
#include "server/internal/store/threadstore/store.h"
#include "server/internal/httpapi/updateapi/gate.h"
#include "server/internal/work/service.h"

namespace morvalix::server {

// The record stores as the plan service reads and writes them.
class PlanStore final : public plans::Store {
 public:
  // Stores two references and copies nothing, so both objects must outlive this one. The wiring
  // therefore creates the attachment adapter well before it builds this store.
  PlanStore(store::stores::Stores& stores, store::threadstore::AttachmentAdapter& attachments)
      : s_(stores), attachments_(attachments) {}
  Result<std::vector<attachments::Attachment>> Attachments(const Context& ctx,
                                                          const std::vector<std::string>& ids) override;
  Result<store::Thread> CreateAgentThread(const Context& ctx, const store::Thread& thread) override;
  Result<void> CreatePlan(const Context& ctx, const store::Plan& plan) override;
  Result<void> DeleteEmptyAgentThread(const Context& ctx, const std::string& thread_id) override;
  Result<void> DeletePlan(const Context& ctx, const std::string& plan_id) override;
  // Inside this class the name Plan means this method, so the record type has to be written
  // store::Plan; the same holds for TeamSnapshot and TeamTemplate.
  Result<store::Plan> Plan(const Context& ctx, const std::string& plan_id) override;
  Result<store::Plan> PlanForWork(const Context& ctx, const std::string& plan_id) override;
  Result<std::vector<store::Plan>> PlansIn(const Context& ctx, const std::vector<std::string>& statuses) override;
  Result<std::string> ProjectGate(const Context& ctx, const std::string& project_id) override;
  Result<std::string> ProjectSetup(const Context& ctx, const std::string& project_id) override;
  // The revision is optional here and required in SavePlanLead, so the signature decides whether a
  // caller may save a plan without one.
  Result<void> SavePlan(const Context& ctx, const store::Plan& plan,
                        const std::optional<store::PlanRevision>& revision) override;
  Result<void> SavePlanLead(const Context& ctx, const store::Plan& plan, const store::PlanRevision& revision) override;
  Result<store::ThreadTarget> Target(const Context& ctx, const std::string& thread_id) override;
  Result<store::TeamSnapshot> TeamSnapshot(const Context& ctx, const std::string& project_id) override;
  Result<store::TeamTemplate> TeamTemplate(const Context& ctx, const std::string& template_id) override;
  Result<std::vector<store::Plan>> ThreadPlans(const Context& ctx, const std::string& thread_id) override;

 private:
  store::stores::Stores& s_;
  store::threadstore::AttachmentAdapter& attachments_;
};

// The run registry as the plan service starts, cancels and reads runs.
class PlanRuns final : public plans::Runs {
 public:
  // The registry has to exist first: the wiring builds it, then this adapter, then the plan
  // service that starts runs through it. Ends of runs travel the other way, through the registry's
  // RoleEnded hook, and don't pass this class.
  explicit PlanRuns(runs::Service& runs) : runs_(runs) {}
  Result<void> Cancel(const Context& ctx, const std::string& run_id) override { return runs_.Cancel(ctx, run_id); }
  Result<std::vector<contract::TranscriptMessage>> ChatTranscript(const Context& ctx,
                                                                  const std::string& thread_id) override {
    return runs_.ChatTranscript(ctx, thread_id);
  }
  // Defined in the .cpp because it does more than forward: it reduces the registry's outcome to an
  // id that is never empty, or an error.
  Result<std::string> StartRole(const Context& ctx, const runs::RoleStart& start) override;

 private:
  runs::Service& runs_;
};

// Sends the plan service's frames over the runner link. It is a class apart from WorkDispatcher
// because the two services declare separate Dispatcher interfaces, though the wiring gives both
// the same hub.
class PlanDispatcher final : public plans::Dispatcher {
 public:
  explicit PlanDispatcher(relay::Hub& hub) : hub_(hub) {}
  // The frame is a view and isn't copied here, so the caller's text must stay alive at least until
  // the call returns.
  Result<void> Dispatch(const Context& ctx, std::string_view frame_json) override {
    return hub_.Dispatch(ctx, frame_json);
  }

 private:
  relay::Hub& hub_;
};

// Publishes the plan service's events. The wiring hands the same buffer to WorkEvents, so plan and
// work events end up in one bus.
class PlanEvents final : public plans::Publisher {
 public:
  // Takes a share in the bus, which keeps the buffer alive as long as this publisher. The pointer
  // must not be null, since Append dereferences it without a test.
  explicit PlanEvents(std::shared_ptr<replay::Buffer> bus) : bus_(std::move(bus)) {}
  Result<contract::Envelope> Append(const contract::Envelope& e) override { return bus_->Append(e); }

 private:
  std::shared_ptr<replay::Buffer> bus_;
};

// The run registry as the work engine reads and uses it.
class WorkRuns final : public work::Runs {
 public:
  explicit WorkRuns(runs::Service& runs) : runs_(runs) {}
  // Returns the capacity directly instead of a Result, so the work engine has no error to handle
  // when it asks for it.
  runs::Capacity Active() override { return runs_.Active(); }
  Result<void> Cancel(const Context& ctx, const std::string& run_id) override { return runs_.Cancel(ctx, run_id); }
  Result<std::vector<contract::TranscriptMessage>> ChatTranscript(const Context& ctx,
                                                                  const std::string& thread_id) override {
    return runs_.ChatTranscript(ctx, thread_id);
  }
  Result<void> RecoverInactive(const Context& ctx, const std::string& run_id) override {
    return runs_.RecoverInactive(ctx, run_id);
  }
  // Applies the same rule as PlanRuns::StartRole: the engine gets a non-empty id or an error,
  // never an empty success.
  Result<std::string> StartRole(const Context& ctx, const runs::RoleStart& start) override;

 private:
  runs::Service& runs_;
};

// Gives the work engine its own way to the hub, under the engine's Dispatcher interface.
class WorkDispatcher final : public work::Dispatcher {
 public:
  explicit WorkDispatcher(relay::Hub& hub) : hub_(hub) {}
  Result<void> Dispatch(const Context& ctx, std::string_view frame_json) override {
    return hub_.Dispatch(ctx, frame_json);
  }

 private:
  relay::Hub& hub_;
};

// Lets the work engine append to the shared bus; the envelope to go on with is the one returned by
// the buffer, as the argument is const and stays unchanged.
class WorkEvents final : public work::Publisher {
 public:
  explicit WorkEvents(std::shared_ptr<replay::Buffer> bus) : bus_(std::move(bus)) {}
  Result<contract::Envelope> Append(const contract::Envelope& e) override { return bus_->Append(e); }

 private:
  std::shared_ptr<replay::Buffer> bus_;
};

// Provider quotas and a run's stored events (the event store).
class WorkEventStore final : public work::QuotaStore, public work::Evidence {
 public:
  // One object serves both interfaces: the wiring sets it as the engine's Quotas and as its
  // Evidence, so both read the same event store.
  explicit WorkEventStore(store::eventstore::Store& events) : events_(events) {}
  Result<std::vector<store::ProviderQuota>> Quotas(const Context& ctx) override { return events_.Quotas(ctx); }
  Result<std::vector<contract::Envelope>> RunEvents(const Context& ctx, const std::string& run_id) override {
    return events_.RunEvents(ctx, run_id);
  }

 private:
  store::eventstore::Store& events_;
};

// Carries the engine's answers to permission requests back to the registry. The requests the
// registry makes itself come the other way, through its PermissionEvent hook into the engine's
// ObserveAsync.
class WorkPermissions final : public work::Permissions {
 public:
  explicit WorkPermissions(runs::Service& runs) : runs_(runs) {}
  // The decision text is handed on as it came, with no check of its value at this level.
  Result<void> Respond(const Context& ctx, const std::string& run_id, const std::string& request_id,
                       const std::string& decision) override {
    return runs_.Respond(ctx, run_id, request_id, decision);
  }

 private:
  runs::Service& runs_;
};

// The agent slot limits, the capacity snapshot and the update gate's hold,
// all the work engine's: new limits apply within the request that sets them.
class EngineSettings final : public httpapi::planapi::AgentSettingsService, public httpapi::planapi::CapacityService,
                             public updateapi::WorkGate {
 public:
  // Needs a finished work engine. The update gate gets a plain pointer to this object, so the
  // object must live as long as the gate uses it.
  explicit EngineSettings(work::Service& work) : work_(work) {}
  Result<store::AgentSettings> AgentSettings(const Context& ctx) override { return work_.AgentSettings(ctx); }
  Result<void> PutAgentSettings(const Context& ctx, const store::AgentSettings& s) override {
    return work_.PutAgentSettings(ctx, s);
  }
  // The snapshot is shared and const: callers may hold it without copying, but can't change it.
  Result<std::shared_ptr<const contract::CapacityUpdated>> Capacity(const Context& ctx) override {
    return work_.Capacity(ctx);
  }
  // Takes the reason by value so that it can be moved on to the engine. Nothing is returned, so a
  // caller learns of no failure here.
  void SetWorkGate(std::string reason) override { work_.SetWorkGate(std::move(reason)); }
  // The cast fits the engine's result to the int that the gate's interface asks for; only values
  // within the range of int come through unchanged.
  int UpdateActivity() override { return static_cast<int>(work_.UpdateActivity()); }

 private:
  work::Service& work_;
};

// Joins two stores behind one interface: quotas come from the event store, usage rows from the
// plan store. They are separate reads, so the two answers need not describe the same moment.
class UsageReports final : public httpapi::planapi::UsageStore {
 public:
  UsageReports(store::eventstore::Store& events, store::planstore::Store& plans) : events_(events), plans_(plans) {}
  Result<std::vector<store::ProviderQuota>> Quotas(const Context& ctx) override { return events_.Quotas(ctx); }
  Result<std::vector<store::UsageRow>> Usage(const Context& ctx, const store::UsageQuery& q) override {
    return plans_.Usage(ctx, q);
  }

 private:
  store::eventstore::Store& events_;
  store::planstore::Store& plans_;
};

// Gives the plan routes a paged read straight from the plan store, bypassing the plan service and
// its PlanStore adapter, which has no such call.
class PlanPages final : public httpapi::planapi::BulkPlanStore {
 public:
  explicit PlanPages(store::planstore::Store& plans) : plans_(plans) {}
  Result<store::PlanPage> BulkPlans(const Context& ctx, const store::PlanQuery& q) override {
    return plans_.BulkPlans(ctx, q);
  }

 private:
  store::planstore::Store& plans_;
};

// Reads and writes the office settings in the plan store. It publishes nothing, so a caller that
// wants subscribers to hear of a change must also append an event through OfficeEvents.
class OfficeStore final : public httpapi::officeapi::SettingsStore {
 public:
  explicit OfficeStore(store::planstore::Store& plans) : plans_(plans) {}
  Result<store::OfficeSettings> OfficeSettings(const Context& ctx) override { return plans_.OfficeSettings(ctx); }
  // Takes the configuration as text and returns the settings the store answers with, so a caller
  // needn't read them again after a write.
  Result<store::OfficeSettings> PutOfficeSettings(const Context& ctx, const std::string& config) override {
    return plans_.PutOfficeSettings(ctx, config);
  }

 private:
  store::planstore::Store& plans_;
};

// The office routes' publisher, apart from the plan and work ones because officeapi declares its
// own interface. It holds a share in the bus, which must not be null.
class OfficeEvents final : public httpapi::officeapi::Publisher {
 public:
  explicit OfficeEvents(std::shared_ptr<replay::Buffer> bus) : bus_(std::move(bus)) {}
  Result<contract::Envelope> Append(const contract::Envelope& env) override { return bus_->Append(env); }

 private:
  std::shared_ptr<replay::Buffer> bus_;
};

// Offers the memory routes two history searches over the thread store. Both take a project id and
// a query; the choice between them is the caller's, as nothing here switches from one to the
// other.
class ThreadHistory final : public httpapi::memoryapi::HistoryStore {
 public:
  explicit ThreadHistory(store::threadstore::Store& threads) : threads_(threads) {}
  Result<std::vector<store::HistoryHit>> SearchHistory(const Context& ctx, const std::string& project_id,
                                                       const std::string& query) override {
    return threads_.SearchHistory(ctx, project_id, query);
  }
  Result<std::vector<store::HistoryHit>> SearchHistoryIncludingTeams(const Context& ctx, const std::string& project_id,
                                                                     const std::string& query) override {
    return threads_.SearchHistoryIncludingTeams(ctx, project_id, query);
  }

 private:
  store::threadstore::Store& threads_;
};

}  // namespace morvalix::server
