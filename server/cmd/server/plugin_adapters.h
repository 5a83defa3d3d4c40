// The plugin service as the run registry and the MCP tools see it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/internal/plugins/plugins.h"
#include "server/internal/runs/options.h"

namespace morvalix::server {

// Every run start asks for the project's plugin servers; never fails.
class PluginRuns final : public runs::Plugins {
 public:
  explicit PluginRuns(std::shared_ptr<plugins::Service> s) : s_(std::move(s)) {}
  std::vector<contract::RunPlugin> ForRun(const Context& ctx, const std::string& project_id,
                                          const std::string& role) override {
    return s_->ForRun(ctx, project_id, role);
  }

 private:
  std::shared_ptr<plugins::Service> s_;
};

}  // namespace morvalix::server
