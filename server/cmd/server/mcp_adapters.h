// The MCP endpoint's services over the real ones: the run registry as the
// run-token resolver, approval cards and browser permissions; the memory and
// thread stores as the memory search, the operation history and the saver
// of user-stated memories; the activity feed and the project store. Each
// adapter only forwards; the services guard their own state.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/internal/activity/activity.h"
#include "server/internal/httpapi/planapi/planapi.h"
#include "server/internal/mcp/mcp.h"
#include "server/internal/mcp/uitools/uitools.h"
#include "server/internal/uicmd/uicmd.h"
#include "server/internal/runs/service.h"
#include "server/internal/store/memorystore/store.h"
#include "server/internal/store/planstore/store.h"
#include "server/internal/store/projectstore/store.h"
#include "server/internal/store/threadstore/store.h"
#include "server/internal/terminals/terminals.h"
#include "server/internal/work/service.h"

namespace morvalix::server {

// Holds the registry by const reference, as looking up a token changes nothing through it. The
// registry must outlive the adapter.
class MCPRuns final : public mcp::Runs {
 public:
  explicit MCPRuns(const runs::Service& reg) : reg_(reg) {}
  std::optional<mcp::Scope> RunScope(std::string_view token) const override {
    auto [scope, found] = reg_.RunScope(token);
    // The registry answers with a scope and a found flag. Turning a false flag into an empty
    // optional keeps callers from taking the scope of an unknown token for a real one.
    if (!found) return std::nullopt;
    return scope;
  }

 private:
  const runs::Service& reg_;
};

// One object stands behind four tool interfaces, so approvals, browser permissions and the
// provider list all come from the same registry. The reference is not const because the requests
// go through it, and the registry must outlive the adapter.
class MCPActions final : public mcp::tool::Actions,
                         public mcp::tool::Permissions,
                         public mcp::uitools::ProviderCatalog,
                         public mcp::uitools::ValueActions {
 public:
  explicit MCPActions(runs::Service& reg) : reg_(reg) {}
  // The interface has no error path here: the list is returned as it is, without a context or a
  // Result.
  std::vector<contract::Provider> Providers() override { return reg_.Providers(); }
  // Unlike RequestAction below, success carries the approval's values back to the tool; there,
  // success says no more than that the request went through.
  Result<runs::approval::Values> RequestActionWithValues(const Context& ctx, const std::string& run_id,
                                                         const runs::Action& action) override {
    return reg_.RequestActionWithValues(ctx, run_id, action);
  }
  Result<void> RequestAction(const Context& ctx, const std::string& run_id, const std::string& tool,
                             const std::string& summary, const json::Ordered& detail) override {
    return reg_.RequestAction(ctx, run_id, tool, summary, detail);
  }
  Result<void> RequestBrowser(const Context& ctx, const std::string& run_id,
                              const runs::BrowserPermission& p) override {
    return reg_.RequestBrowser(ctx, run_id, p);
  }

 private:
  runs::Service& reg_;
};

// The team tool's reads over the stores and its writes over the plan
// operations the plan routes call, so a chat's card-approved write is the
// very operation the user's button makes.
class MCPTeam final : public mcp::tool::TeamReader, public mcp::tool::TeamRoster, public mcp::tool::TeamWriter {
 public:
  // The stores are borrowed and must outlive this object, while the two services are shared and
  // kept alive by it. Reads use the stores directly; the writes, the capacity and the merge check
  // go through the services.
  MCPTeam(store::planstore::Store& plans, store::threadstore::Store& threads, store::projectstore::Store& projects,
          std::shared_ptr<httpapi::planapi::PlanService> service,
          std::shared_ptr<httpapi::planapi::CapacityService> capacity)
      : plans_(plans), threads_(threads), projects_(projects), service_(std::move(service)),
        capacity_(std::move(capacity)) {}

  Result<store::PlanPage> BulkPlans(const Context& ctx, const store::PlanQuery& q) override {
    return plans_.BulkPlans(ctx, q);
  }
  // Reads through PlanForWork, not through the BulkPlans query above, so the two answers come from
  // different store calls and differ in type.
  Result<store::Plan> Plan(const Context& ctx, const std::string& plan_id) override {
    return plans_.PlanForWork(ctx, plan_id);
  }
  Result<store::ThreadTarget> Target(const Context& ctx, const std::string& thread_id) override {
    return threads_.Target(ctx, thread_id);
  }
  Result<store::ProjectTeam> ProjectTeam(const Context& ctx, const std::string& project_id) override {
    return projects_.ProjectTeam(ctx, project_id);
  }

  Result<store::Plan> Cancel(const Context& ctx, const std::string& plan_id) override {
    return service_->Cancel(ctx, plan_id);
  }
  // The tool wants plain JSON, so the typed answer is written out as text and parsed again. A
  // parse failure becomes the tool's error, just as a failure of the service does.
  Result<json::Value> Capacity(const Context& ctx) override {
    auto c = capacity_->Capacity(ctx);
    if (!c) return fail(c.error());
    json::Writer w;
    // The first star opens the Result, which was checked above; the second reaches the capacity it
    // points to.
    contract::write(w, **c);
    return json::Value::parse(w.str());
  }
  Result<mcp::tool::TeamMerge> Merge(const Context& ctx, const std::string& plan_id) override {
    auto m = service_->Merge(ctx, plan_id);
    if (!m) return fail(m.error());
    // The service returns a pair; its halves are moved into the tool's struct by position, so the
    // order here must follow that struct's fields.
    return mcp::tool::TeamMerge{std::move(m->first), std::move(m->second)};
  }
  // Takes the same route through text as Capacity, but with the serializer of the work engine's
  // git operations, so the tool sees the JSON form defined there.
  Result<json::Value> MergeCheck(const Context& ctx, const std::string& plan_id) override {
    auto c = service_->MergeCheck(ctx, plan_id);
    if (!c) return fail(c.error());
    return json::Value::parse(work::gitops::to_json(*c));
  }
  Result<store::PlanMessage> Message(const Context& ctx, const std::string& plan_id, const std::string& to,
                                     const std::string& text) override {
    // The last argument is left empty: the tool's interface has nothing to fill it with.
    return service_->Message(ctx, plan_id, to, text, {});
  }
  // The tool supplies the request and the title; the other two fields of the request stay empty.
  // From the service's answer the plan alone is passed on.
  Result<store::Plan> SendToAgent(const Context& ctx, const std::string& chat_id, const std::string& request,
                                  const std::string& title) override {
    auto sent = service_->SendToAgent(ctx, chat_id, plans::SendRequest{request, title, "", {}});
    if (!sent) return fail(sent.error());
    return std::move(sent->plan);
  }

 private:
  store::planstore::Store& plans_;
  store::threadstore::Store& threads_;
  store::projectstore::Store& projects_;
  std::shared_ptr<httpapi::planapi::PlanService> service_;
  std::shared_ptr<httpapi::planapi::CapacityService> capacity_;
};

// The UI command relay as the UI tools call it.
class MCPUI final : public mcp::tool::UICommands {
 public:
  // Shares ownership of the relay, so it stays alive as long as the adapter does, unlike the
  // adapters here that borrow a reference.
  explicit MCPUI(std::shared_ptr<uicmd::Service> svc) : svc_(std::move(svc)) {}
  Result<void> Open(const Context& ctx, const uicmd::Owner& o, const uicmd::OpenInput& in) override {
    // The owner comes with every call and is handed on unchanged; the adapter remembers nothing
    // between Open, Run and Read.
    return svc_->Open(ctx, o, in);
  }
  Result<uicmd::Started> Run(const Context& ctx, const uicmd::Owner& o, const uicmd::RunInput& in) override {
    return svc_->Run(ctx, o, in);
  }
  Result<uicmd::Snapshot> Read(const Context& ctx, const uicmd::Owner& o, const uicmd::ReadInput& in) override {
    return svc_->Read(ctx, o, in);
  }

 private:
  std::shared_ptr<uicmd::Service> svc_;
};

// Joins two stores behind three tool interfaces: memories are searched and saved in the memory
// store, operation history is read from the thread store. The caller's search scope is passed on
// unchanged in all four methods, so neither store is asked without it. Both stores must outlive
// the adapter.
class MCPMemories final : public mcp::tool::Memories,
                          public mcp::tool::History,
                          public mcp::tool::UserMemorySaver {
 public:
  MCPMemories(store::memorystore::Store& memories, store::threadstore::Store& threads)
      : m_(memories), t_(threads) {}
  Result<std::vector<store::MemoryHit>> SearchMemories(const Context& ctx, const store::MemorySearchScope& scope,
                                                       const std::string& query, int limit) override {
    return m_.SearchMemories(ctx, scope, query, limit);
  }
  Result<std::vector<store::OperationHistory>> SearchOperationHistory(const Context& ctx,
                                                                      const store::MemorySearchScope& scope,
                                                                      std::string_view text,
                                                                      std::int64_t limit) override {
    return t_.SearchOperationHistory(ctx, scope, text, limit);
  }
  // Has three outcomes to keep apart: an error, a success without a record, and a success with
  // one. A caller has to test the Result first and then the optional.
  Result<std::optional<store::OperationHistory>> ReadOperationHistory(const Context& ctx,
                                                                      const store::MemorySearchScope& scope,
                                                                      std::string_view id) override {
    return t_.ReadOperationHistory(ctx, scope, id);
  }
  Result<store::Memory> SaveUserMemory(const Context& ctx, const store::MemorySearchScope& scope,
                                       const mcp::tool::UserMemory& m) override {
    return m_.SaveUserMemory(ctx, scope, m);
  }

 private:
  store::memorystore::Store& m_;
  store::threadstore::Store& t_;
};

// Borrows the activity service, which must outlive the adapter. A failed record is returned to the
// tool, not swallowed here.
class MCPActivity final : public mcp::tool::ActivityRecorder {
 public:
  explicit MCPActivity(activity::Service& s) : s_(s) {}
  Result<void> Record(const Context& ctx, const activity::model::Record& rec) override { return s_.Record(ctx, rec); }

 private:
  activity::Service& s_;
};

// The work engine as the teammates an agent of a working plan may consult;
// the engine waits for the answer and returns the refusal codes itself.
class MCPTeammates final : public mcp::tool::Teammates {
 public:
  explicit MCPTeammates(work::Service& engine) : engine_(engine) {}
  Result<std::string> AskTeammate(const Context& ctx, const mcp::tool::Scope& scope, const std::string& to,
                                  const std::string& question) override {
    // The engine takes the scope last, while the tool's interface takes it before the two strings.
    // The recipient and the question are both strings, so swapping them would still compile.
    return engine_.AskTeammate(ctx, to, question, scope);
  }

 private:
  work::Service& engine_;
};

// No filter is added: the store's list, or its error, reaches the tool as it is.
class MCPProjects final : public mcp::tool::ProjectList {
 public:
  explicit MCPProjects(store::projectstore::Store& s) : s_(s) {}
  Result<std::vector<store::Project>> Projects(const Context& ctx) override { return s_.Projects(ctx); }

 private:
  store::projectstore::Store& s_;
};

// The terminal sessions as the second token resolver and as the saver of the
// terminal form of save_memory: a note the sessions refuse is the tools'
// invalid-argument error, so the agent gets -32602 rather than a result.
class MCPTerminals final : public mcp::Runs, public mcp::tool::MemorySaver {
 public:
  explicit MCPTerminals(terminals::Service& s) : s_(s) {}
  std::optional<mcp::Scope> RunScope(std::string_view token) const override {
    auto [scope, found] = s_.RunScope(token);
    // The same rule as in MCPRuns: a token the sessions do not know gives an empty optional, not
    // an empty scope.
    if (!found) return std::nullopt;
    return scope;
  }
  Result<mcp::tool::SaveStatus> SaveMemory(const Context& ctx, const std::string& session_id,
                                           const mcp::tool::TerminalNote& note) override {
    // The note's fields are passed by position, so their order must match the one terminals::Note
    // declares.
    auto saved = s_.SaveMemory(ctx, session_id, terminals::Note{note.title, note.content, note.kind});
    if (!saved) {
      // Must come before the general return below, which would pass the refusal on without the
      // tools' own error kind. The new error is made from the original one, not written afresh.
      if (saved.error().is(terminals::ErrInvalid)) return fail(saved.error().also(mcp::tool::ErrInvalid));
      return fail(saved.error());
    }
    // The count and the status are filled by position as well.
    return mcp::tool::SaveStatus{saved->count, saved->status};
  }

 private:
  terminals::Service& s_;
};

// The flow service as the agents' test tools see it.
std::shared_ptr<mcp::tool::Flows> flowTools(std::shared_ptr<flows::service::Service> flows);

}  // namespace morvalix::server
