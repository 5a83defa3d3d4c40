// Building the team suggestion service once per server process: over the
// stores aggregate, the runner link and the event bus, with the provider
// catalogue that hides the MCP servers and skills the user switched off.
// Start fails the jobs an earlier process left running before anything is
// served, then runs the expiry loop until the server's context ends (or the
// Wired record goes away).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/threads/workers.h"
#include "server/internal/relay/hub.h"
#include "server/internal/replay/buffer.h"
#include "server/internal/store/stores/stores.h"
#include "server/internal/teamsuggest/service.h"

namespace morvalix::teamsuggest::wiring {

// Per provider, the names the user switched off.
using Disabled = std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& provider)>;

struct Options {
  store::stores::Stores* DB = nullptr;
  relay::Hub* Runner = nullptr;
  replay::Buffer* Events = nullptr;
  Disabled MCP;
  Disabled Skills;
  // Where the expiry loop ticks.
  threads::Workers* Ticks = nullptr;
};

// The service with what it is built over; destroying it stops the loop.
class Wired {
 public:
  Wired(const Options& o);
  ~Wired();
  Wired(const Wired&) = delete;
  Wired& operator=(const Wired&) = delete;
  Service& service() { return service_; }

 private:
  friend Result<std::unique_ptr<Wired>> Start(const Context& ctx, const Options& o);
  std::unique_ptr<Data> data_;
  std::unique_ptr<Runner> runner_;
  Service service_;
  std::function<void()> stop_loop_;
};

Result<std::unique_ptr<Wired>> Start(const Context& ctx, const Options& o);

// Each provider's user MCP servers and skills without the switched-off ones,
// in their order; the providers' other fields untouched.
Result<Providers> suggestionCatalog(const Context& ctx, const Options& o, Providers providers);

}  // namespace morvalix::teamsuggest::wiring
