// The built-in echo provider: a run answers at once with its own text as the
// assistant's message, so the whole road of a run (server, link, run table,
// emitter, outbox) can be exercised without any agent tool. Stateless.
#pragma once

#include "apps/runner/src/providers/adapter.h"

namespace morvalix::runner::providers::echo {

class EchoAdapter final : public ProviderAdapter {
 public:
  std::string_view id() const override { return "echo"; }
  contract::Capabilities capabilities() const override;
  std::vector<contract::ModelInfo> models() const override { return {}; }
  contract::AuthInfo auth() const override { return {true, "none (dev)"}; }
  std::optional<RunHandle> watch_quota(const boost::asio::any_io_executor&, runs::Emitter) const override {
    return std::nullopt;
  }
  RunHandle start(const boost::asio::any_io_executor& ex, std::shared_ptr<const contract::RunStart> command,
                  runs::Emitter emitter) const override;
};

}  // namespace morvalix::runner::providers::echo
