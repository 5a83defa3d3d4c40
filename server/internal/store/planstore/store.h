// The plan store's application settings (agent limits, office layout, the
// user's switched-off MCP servers and skills per provider, mobile switches),
// kept as JSON values in app_settings, and the usage report that totals the
// per-run usage summaries by project, thread, plan or worker.
//
// Stateless over the shared database handle; each settings operation is one
// statement, the report reads inside one snapshot. Any thread of the
// blocking pool may call it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/settings_types.h"
#include "server/internal/store/usage_types.h"

namespace morvalix::store::planstore {

// Provider id to the names switched off for it.
using Selection = std::map<std::string, std::vector<std::string>>;

inline constexpr std::int64_t kDefaultVerifierSlots = 2;
inline constexpr std::int64_t kDefaultMaxAgentRuns = 16;

class Store {
 public:
  explicit Store(db::DB& db) : db_(db) {}

  // Settings. The ranges are the work engine's to check; these store what
  // they are given.
  Result<store::AgentSettings> AgentSettings(const Context& ctx);
  Result<void> PutAgentSettings(const Context& ctx, const store::AgentSettings& s);
  Result<store::OfficeSettings> OfficeSettings(const Context& ctx);
  Result<store::OfficeSettings> PutOfficeSettings(const Context& ctx, const std::string& config);
  Result<Selection> UserMCP(const Context& ctx);
  Result<void> PutUserMCP(const Context& ctx, const Selection& s);
  Result<Selection> UserSkills(const Context& ctx);
  Result<void> PutUserSkills(const Context& ctx, const Selection& s);
  Result<store::MobileSettings> MobileSettings(const Context& ctx);
  Result<void> PutMobileSettings(const Context& ctx, const store::MobileSettings& s);

  // Usage: rows sorted by key. ErrUsageQuery for an unknown group or a From
  // after To.
  Result<std::vector<UsageRow>> Usage(const Context& ctx, const UsageQuery& q);
  static Result<std::vector<UsageRow>> readUsage(const Context& ctx, db::Querier& q, const UsageQuery& query);
  // The usage row of one plan (its work state shows it): the plan's group, or
  // a zero row keyed and named by the plan id with nothing known.
  static Result<UsageRow> PlanUsage(const Context& ctx, db::Querier& q, const std::string& plan_id);

 private:
  Result<Selection> selection(const Context& ctx, std::string_view key);
  Result<void> put_selection(const Context& ctx, std::string_view key, const Selection& s);

  db::DB& db_;
};

}  // namespace morvalix::store::planstore
