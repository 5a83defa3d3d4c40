// The plan and memory routes' narrow interfaces over the stores and the
// event bus.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/internal/httpapi/memoryapi/memoryapi.h"
#include "server/internal/httpapi/officeapi/officeapi.h"
#include "server/internal/httpapi/planapi/planapi.h"
#include "server/internal/replay/buffer.h"
#include "server/internal/store/eventstore/store.h"
#include "server/internal/store/planstore/store.h"
#include "server/internal/store/threadstore/store.h"

namespace morvalix::server {

// The agent slot limits: checked, then stored. Until the work engine exists
// there is no dispatcher for new limits to wake.
class AgentSlots final : public httpapi::planapi::AgentSettingsService {
 public:
  explicit AgentSlots(store::planstore::Store& plans) : plans_(plans) {}
  Result<store::AgentSettings> AgentSettings(const Context& ctx) override;
  Result<void> PutAgentSettings(const Context& ctx, const store::AgentSettings& s) override;

 private:
  store::planstore::Store& plans_;
};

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

class PlanPages final : public httpapi::planapi::BulkPlanStore {
 public:
  explicit PlanPages(store::planstore::Store& plans) : plans_(plans) {}
  Result<store::PlanPage> BulkPlans(const Context& ctx, const store::PlanQuery& q) override {
    return plans_.BulkPlans(ctx, q);
  }

 private:
  store::planstore::Store& plans_;
};

class OfficeStore final : public httpapi::officeapi::SettingsStore {
 public:
  explicit OfficeStore(store::planstore::Store& plans) : plans_(plans) {}
  Result<store::OfficeSettings> OfficeSettings(const Context& ctx) override { return plans_.OfficeSettings(ctx); }
  Result<store::OfficeSettings> PutOfficeSettings(const Context& ctx, const std::string& config) override {
    return plans_.PutOfficeSettings(ctx, config);
  }

 private:
  store::planstore::Store& plans_;
};

class OfficeEvents final : public httpapi::officeapi::Publisher {
 public:
  explicit OfficeEvents(std::shared_ptr<replay::Buffer> bus) : bus_(std::move(bus)) {}
  Result<contract::Envelope> Append(const contract::Envelope& env) override { return bus_->Append(env); }

 private:
  std::shared_ptr<replay::Buffer> bus_;
};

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
