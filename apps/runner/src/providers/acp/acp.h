// The provider adapter of an ACP agent (opencode, Kiro, Cursor, Command
// Code): one agent process per run, driven over the Agent Client Protocol.
// Its models, sign-in state and capabilities are what the probe learned.
// Immutable after construction and shared between the registry and its
// runs; any thread.
#pragma once

#include <filesystem>
#include <string>

#include "apps/runner/src/providers/acp/probe.h"
#include "apps/runner/src/providers/acp/agents.h"
#include "apps/runner/src/providers/adapter.h"

namespace morvalix::runner::providers::acp {

inline constexpr std::string_view kRoleRefusal = "team roles run on Claude or Codex";

class AcpAdapter final : public ProviderAdapter {
 public:
  AcpAdapter(std::string path, std::filesystem::path workspace, Probe probe, const Spec& spec);

  std::string_view id() const override { return spec_.id; }
  contract::Capabilities capabilities() const override;
  std::vector<contract::ModelInfo> models() const override { return probe_.models; }
  contract::AuthInfo auth() const override { return {probe_.logged_in, probe_.method}; }
  std::optional<RunHandle> watch_quota(const boost::asio::any_io_executor&, runs::Emitter) const override {
    return std::nullopt;
  }
  RunHandle start(const boost::asio::any_io_executor& ex, std::shared_ptr<const contract::RunStart> command,
                  runs::Emitter emitter) const override;

 private:
  std::string path_;
  std::filesystem::path workspace_;
  Probe probe_;
  const Spec& spec_;
};

}  // namespace morvalix::runner::providers::acp
