// The plugin service as the run registry and the MCP tools see it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/internal/plugins/plugins.h"
#include "server/internal/runs/options.h"
#include "server/internal/staff/agentbuilder/agentbuilder.h"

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

// The names of the project's plugin servers, as the Agent builder lists them.
class BuilderPlugins final : public staff::agentbuilder::Plugins {
 public:
  explicit BuilderPlugins(std::shared_ptr<plugins::Service> s) : s_(std::move(s)) {}
  Result<std::vector<std::string>> Servers(const Context& ctx, const std::string& project_id,
                                           const std::string& role) override {
    auto list = s_->Servers(ctx, project_id, role);
    if (!list) return fail(list.error());
    std::vector<std::string> names;
    for (const auto& server : *list) names.push_back(server.Name);
    return names;
  }

 private:
  std::shared_ptr<plugins::Service> s_;
};

}  // namespace morvalix::server
