/*
 * Adapts the stores and the runner hub to the interfaces the suggestion service works through,
 * then builds, recovers and starts that service. Start makes a Wired record, runs Recover and
 * registers the expiry tick; a failed Recover ends the start before a tick exists. Catalogue
 * requests come back through the Catalog hook to suggestionCatalog, which filters provider by
 * provider.
 */
#include "server/internal/teamsuggest/wiring/wiring.h"

#include <algorithm>
#include <utility>

namespace morvalix::teamsuggest::wiring {
namespace {

class StoresData final : public Data {
 public:
  explicit StoresData(store::stores::Stores& s) : s_(s) {}
  Result<std::vector<store::MemoryCandidate>> MemoryCandidates(const Context& ctx, const std::string& project_id,
                                                              const std::string& query) override {
    return s_.MemoryStore().MemoryCandidates(ctx, project_id, query);
  }
  Result<store::ProjectTeam> ProjectTeam(const Context& ctx, const std::string& project_id) override {
    return s_.ProjectStore().ProjectTeam(ctx, project_id);
  }
  Result<std::vector<store::Project>> Projects(const Context& ctx) override { return s_.ProjectStore().Projects(ctx); }
  Result<std::vector<store::ProviderQuota>> Quotas(const Context& ctx) override { return s_.EventStore().Quotas(ctx); }
  Result<std::vector<store::TeamTemplate>> TeamTemplates(const Context& ctx) override {
    return s_.ProjectStore().TeamTemplates(ctx);
  }

 private:
  store::stores::Stores& s_;
};

class HubRunner final : public Runner {
 public:
  explicit HubRunner(relay::Hub& h) : h_(h) {}
  Result<void> Dispatch(const Context& ctx, const contract::Command& command) override {
    return h_.Dispatch(ctx, command);
  }
  std::vector<contract::Provider> Providers() const override { return h_.Providers(); }

 private:
  relay::Hub& h_;
};

bool off(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

// data_ and runner_ are declared before service_, so they exist when it takes their raw pointers
// and are destroyed after it. DB and Runner must not be null, as both are dereferenced here.
Wired::Wired(const Options& o)
    : data_(std::make_unique<StoresData>(*o.DB)),
      runner_(std::make_unique<HubRunner>(*o.Runner)),
      service_{store::suggestionstore::Store(o.DB->DB()), data_.get(), runner_.get(), {}, {}} {
  // The options are captured by value, because the hook runs later, when the caller's record may
  // be gone.
  service_.Catalog = [o](const Context& ctx, Providers providers) {
    return suggestionCatalog(ctx, o, std::move(providers));
  };
  if (o.Events) {
    service_.Emit = [events = o.Events](const contract::Envelope& e) -> Result<void> {
      auto r = events->AppendOnce(e);
      if (!r) return fail(r.error());
      return {};
    };
  }
}

// The tick holds a pointer into service_, so the loop is stopped before the members are destroyed.
// After a failed Recover, stop_loop_ is still empty.
Wired::~Wired() {
  if (stop_loop_) stop_loop_();
}

Result<std::unique_ptr<Wired>> Start(const Context& ctx, const Options& o) {
  auto w = std::make_unique<Wired>(o);
  if (auto r = w->service_.Recover(ctx); !r) return fail(r.error().wrap("recover team suggestions"));
  // The captured pointer survives the return: moving the unique_ptr leaves the Wired object where
  // it is.
  w->stop_loop_ = o.Ticks->every(kTick, [s = &w->service_, ctx] {
    if (ctx.done()) return false;
    s->expire(ctx);
    return true;
  });
  return w;
}

Result<Providers> suggestionCatalog(const Context& ctx, const Options& o, Providers providers) {
  for (auto& p : providers) {
    std::vector<std::string> mcp;
    std::vector<std::string> skills;
    if (o.MCP) {
      auto d = o.MCP(ctx, p.id);
      // A failed lookup fails the whole catalogue; carrying on with an empty list would show names
      // the user switched off.
      if (!d) return fail(d.error().wrap("switched-off MCP servers of " + p.id));
      mcp = std::move(*d);
    }
    if (o.Skills) {
      auto d = o.Skills(ctx, p.id);
      if (!d) return fail(d.error().wrap("switched-off skills of " + p.id));
      skills = std::move(*d);
    }
    // An unset list stays unset, distinct from an empty one.
    if (p.user_mcp.available) {
      std::erase_if(*p.user_mcp.available, [&](const contract::UserMcpServer& s) { return off(mcp, s.name); });
    }
    if (p.user_skills.available) {
      std::erase_if(*p.user_skills.available, [&](const contract::UserSkill& s) { return off(skills, s.name); });
    }
  }
  return providers;
}

}  // namespace morvalix::teamsuggest::wiring
