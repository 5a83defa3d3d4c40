#include "server/cmd/server/plan_adapters.h"

#include "server/internal/work/settings.h"

namespace morvalix::server {

Result<store::AgentSettings> AgentSlots::AgentSettings(const Context& ctx) { return plans_.AgentSettings(ctx); }

Result<void> AgentSlots::PutAgentSettings(const Context& ctx, const store::AgentSettings& s) {
  if (auto ok = work::CheckAgentSettings(s); !ok) return ok;
  return plans_.PutAgentSettings(ctx, s);
}

}  // namespace morvalix::server
