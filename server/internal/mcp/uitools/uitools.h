// The UI tools of a chat's agent: "app_open" shows a desktop screen,
// "terminal_run" starts a shell command or an agent CLI in a desktop
// terminal once the user allowed it on a card, and "terminal_read" reads
// such a terminal. They act through the UI command relay; every failure is
// an error result carrying a code, never a protocol error. Stateless.
#pragma once

#include <vector>

#include "common/contract/provider.h"
#include "server/internal/mcp/tool/tool.h"
#include "server/internal/runs/approval/approval.h"
#include "server/internal/runs/permissions.h"

namespace morvalix::mcp::uitools {

// What the agent path asks of the approval service, when it offers it.
class ProviderCatalog {
 public:
  virtual ~ProviderCatalog() = default;
  virtual std::vector<contract::Provider> Providers() = 0;
};
class ValueActions {
 public:
  virtual ~ValueActions() = default;
  // The values the user changed on the card with "allow"; a refusal is
  // runs::ErrActionDenied.
  virtual morvalix::Result<runs::approval::Values> RequestActionWithValues(const Context& ctx,
                                                                           const std::string& run_id,
                                                                           const runs::Action& action) = 0;
};

const tool::Definition& Open();
const tool::Definition& Run();
const tool::Definition& Read();

// The code a UI tool answers for an error.
std::string code(const Error& err);

}  // namespace morvalix::mcp::uitools
