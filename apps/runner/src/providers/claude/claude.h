// The provider adapter of the Claude Code command-line tool: one `claude`
// child per run, driven over stream JSON. Immutable after construction and
// shared between the registry and the runs it started; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "apps/runner/src/providers/adapter.h"

namespace morvalix::runner::providers::claude {

class ClaudeAdapter final : public ProviderAdapter {
 public:
  ClaudeAdapter(std::string program, std::filesystem::path workspace, std::vector<contract::ModelInfo> models = {},
                contract::AuthInfo auth = {});

  std::string_view id() const override { return "claude"; }
  contract::Capabilities capabilities() const override;
  std::vector<contract::ModelInfo> models() const override { return models_; }
  contract::AuthInfo auth() const override { return auth_; }
  // The tool reports its quota only inside runs.
  std::optional<RunHandle> watch_quota(const boost::asio::any_io_executor&, runs::Emitter) const override {
    return std::nullopt;
  }
  RunHandle start(const boost::asio::any_io_executor& ex, std::shared_ptr<const contract::RunStart> command,
                  runs::Emitter emitter) const override;

 private:
  std::string program_;
  std::filesystem::path workspace_;
  std::vector<contract::ModelInfo> models_;
  contract::AuthInfo auth_;
};

}  // namespace morvalix::runner::providers::claude
