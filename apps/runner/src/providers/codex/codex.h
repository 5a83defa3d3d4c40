// The provider adapter of the Codex tool: one `codex app-server` child per
// run, driven over JSON-RPC, and for a signed-in tool a background watch of
// its rate limits. Immutable after construction and shared between the
// registry, its runs and its watch; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "apps/runner/src/providers/adapter.h"

namespace morvalix::runner::providers::codex {

class CodexAdapter final : public ProviderAdapter {
 public:
  CodexAdapter(std::string program, std::filesystem::path workspace, std::vector<contract::ModelInfo> models = {},
               contract::AuthInfo auth = {});

  std::string_view id() const override { return "codex"; }
  contract::Capabilities capabilities() const override;
  std::vector<contract::ModelInfo> models() const override { return models_; }
  contract::AuthInfo auth() const override { return auth_; }
  std::optional<RunHandle> watch_quota(const boost::asio::any_io_executor& ex, runs::Emitter emitter) const override;
  RunHandle start(const boost::asio::any_io_executor& ex, std::shared_ptr<const contract::RunStart> command,
                  runs::Emitter emitter) const override;

 private:
  std::string program_;
  std::filesystem::path workspace_;
  std::vector<contract::ModelInfo> models_;
  contract::AuthInfo auth_;
};

struct Detected {
  contract::AuthInfo auth;
  std::vector<contract::ModelInfo> models;
  contract::UserMcpCatalog user_mcp;
  contract::UserSkillsCatalog user_skills;
};
// Sign-in, catalogue, MCP servers and skills at once on a private event
// loop; blocking.
Detected detect(const std::string& program);

}  // namespace morvalix::runner::providers::codex
