// The real services behind the run registry's small interfaces: the thread
// store (threads, runs, attachments, texts), the event bus, the runner link
// and the provider catalog.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/internal/httpapi/updateapi/gate.h"
#include "server/internal/providerstatus/providerstatus.h"
#include "server/internal/relay/hub.h"
#include "server/internal/replay/buffer.h"
#include "server/internal/runs/options.h"
#include "server/internal/runs/service.h"
#include "server/internal/store/memorystore/store.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/eventstore/store.h"
#include "server/internal/store/planstore/store.h"
#include "server/internal/store/suggestionstore/store.h"
#include "server/internal/store/threadstore/store.h"

namespace morvalix::server {

class ThreadRunStore final : public runs::Store,
                             public runs::TextStore,
                             public runs::CapturedRunSaver,
                             public runs::MemorySaveCheck {
 public:
  // memories answers MissingMemorySave; without it no save is ever missing.
  explicit ThreadRunStore(store::threadstore::Store& threads, store::memorystore::Store* memories = nullptr)
      : t_(threads), memories_(memories) {}

  Result<std::vector<store::Attachment>> Attachments(const Context& ctx, const std::vector<std::string>& ids) override;
  Result<store::CarriedHistory> CarriedRuns(const Context& ctx, const std::string& thread_id,
                                            const std::string& provider, const std::string& exclude_run_id,
                                            bool since_last, const store::CarriedEnough& enough) override;
  Result<Claim> ClaimRun(const Context& ctx, const store::Run& run) override;
  Result<void> ClearMoveHandover(const Context& ctx, const std::string& thread_id) override;
  Result<void> EndRun(const Context& ctx, const std::string& run_id, const std::string& outcome) override;
  Result<void> MarkSent(const Context& ctx, const std::vector<std::string>& ids, const std::string& run_id) override;
  Result<void> MoveThread(const Context& ctx, const std::string& thread_id, const std::string& project_id,
                          const std::function<bool(const std::string&)>& folder_missing) override;
  Result<std::vector<store::OpenRun>> OpenRuns(const Context& ctx) override;
  Result<Found> RunByRequest(const Context& ctx, const std::string& client_request_id) override;
  Result<void> SaveRunRuntime(const Context& ctx, const std::string& run_id, const store::RawJSON& raw) override;
  Result<void> SaveSession(const Context& ctx, const std::string& thread_id, const std::string& provider,
                           const std::string& session_id) override;
  Result<std::string> Session(const Context& ctx, const std::string& thread_id, const std::string& provider) override;
  Result<store::ThreadTarget> Target(const Context& ctx, const std::string& thread_id) override;

  Result<store::CarriedRun> RunConversation(const Context& ctx, const std::string& run_id) override;
  Result<std::vector<std::string>> RunsWithoutText(const Context& ctx) override;
  Result<void> SaveRunText(const Context& ctx, const std::string& run_id, const std::string& user,
                           const std::string& assistant) override;
  Result<void> SaveCapturedRun(const Context& ctx, const std::string& run_id, const store::CapturedRun& run) override;
  Result<bool> MissingMemorySave(const Context& ctx, const std::string& run_id) override;

 private:
  store::threadstore::Store& t_;
  store::memorystore::Store* memories_;
};

// The bus, and for a run's acceptance the database and event store it
// commits through, so the run's row and its first event share one write.
class BusPublisher final : public runs::Publisher {
 public:
  BusPublisher(std::shared_ptr<replay::Buffer> bus, store::db::DB& db, store::eventstore::Store& events)
      : bus_(std::move(bus)), db_(db), events_(events) {}
  Result<contract::Envelope> Append(const contract::Envelope& e) override;
  Result<std::pair<contract::Envelope, bool>> AppendRunner(
      const contract::Envelope& e, const std::function<Result<void>(const contract::Envelope&)>& applied) override;
  Result<contract::Envelope> AppendRecorded(const contract::Envelope& e,
                                            const std::function<Result<void>(const Context&)>& record) override;

 private:
  std::shared_ptr<replay::Buffer> bus_;
  store::db::DB& db_;
  store::eventstore::Store& events_;
};

// Role runs resume the provider session their worker last had on the
// thread and task (plan store).
class PlanSessions final : public runs::RoleSessions {
 public:
  explicit PlanSessions(store::planstore::Store& plans) : plans_(plans) {}
  Result<std::string> AgentSession(const Context& ctx, const runs::AgentSessionKey& key) override {
    return plans_.AgentSession(ctx, key);
  }
  Result<void> SaveAgentSession(const Context& ctx, const runs::AgentSessionKey& key,
                                const std::string& session) override {
    return plans_.SaveAgentSession(ctx, key, session);
  }

 private:
  store::planstore::Store& plans_;
};

// The active role profile of a worker, as applied from a team suggestion;
// rendered into the run-start's project profile.
class SuggestionProfiles final : public runs::ProjectProfiles {
 public:
  explicit SuggestionProfiles(store::db::DB& db) : store_(db) {}
  Result<std::optional<runs::RoleProfile>> ProjectProfile(const Context& ctx, const std::string& project_id,
                                                          const std::string& worker_id) override;

 private:
  store::suggestionstore::Store store_;
};

class HubDispatcher final : public runs::Dispatcher {
 public:
  explicit HubDispatcher(relay::Hub& hub) : hub_(hub) {}
  Result<void> Dispatch(const Context& ctx, std::string_view frame_json) override { return hub_.Dispatch(ctx, frame_json); }

 private:
  relay::Hub& hub_;
};

// The runner's provider list and the shared status tracker; terminal run
// events reach the tracker through the registry.
class CatalogProviders final : public runs::Providers, public runs::ProviderObserver {
 public:
  explicit CatalogProviders(providerstatus::Catalog catalog) : catalog_(std::move(catalog)) {}
  std::vector<contract::Provider> List() override { return catalog_.Providers(); }
  void Observe(const std::string& provider, const contract::Envelope& e) override { catalog_.Observe(provider, e); }
  providerstatus::Catalog& catalog() { return catalog_; }

 private:
  providerstatus::Catalog catalog_;
};

// The hub as the catalog's provider source.
class HubProviderSource final : public providerstatus::CatalogSource {
 public:
  explicit HubProviderSource(relay::Hub& hub) : hub_(hub) {}
  std::vector<contract::Provider> Providers() override { return hub_.Providers(); }
  Result<std::vector<contract::Provider>> Refresh(const Context& ctx) override { return hub_.Refresh(ctx); }

 private:
  relay::Hub& hub_;
};

// A user selection (MCP servers or skills) as the registry reads it.
template <class Selection>
class DisabledSelection final : public runs::UserSelection {
 public:
  explicit DisabledSelection(std::shared_ptr<Selection> s) : s_(std::move(s)) {}
  Result<std::vector<std::string>> Disabled(const Context& ctx, const std::string& provider) override {
    return s_->Disabled(ctx, provider);
  }

 private:
  std::shared_ptr<Selection> s_;
};

// The update gate closes and counts the registry's work.
class RunsWorkGate final : public updateapi::WorkGate {
 public:
  explicit RunsWorkGate(runs::Service& runs) : runs_(runs) {}
  void SetWorkGate(std::string reason) override { runs_.SetWorkGate(std::move(reason)); }
  int UpdateActivity() override { return static_cast<int>(runs_.UpdateActivity()); }

 private:
  runs::Service& runs_;
};

}  // namespace morvalix::server
