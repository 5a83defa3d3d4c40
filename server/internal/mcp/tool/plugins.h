// What the "plugins" tool calls: the plugin service (read and write halves)
// and the user's selections of MCP servers and skills. The composition root
// adapts the real services (PluginsOf, SelectionOf below).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/mcp/tool/tool.h"
#include "server/internal/plugins/plugins.h"
#include "server/internal/userselect/userselect.h"

namespace morvalix::mcp::tool {

class PluginReader {
 public:
  virtual ~PluginReader() = default;
  virtual morvalix::Result<plugins::View> View(const Context& ctx) = 0;
  virtual morvalix::Result<std::vector<plugins::Server>> Servers(const Context& ctx, const std::string& project_id,
                                                                 const std::string& role) = 0;
};

class PluginWriter {
 public:
  virtual ~PluginWriter() = default;
  virtual morvalix::Result<void> CheckBind(const Context& ctx, const plugins::BindingInput& in) = 0;
  virtual morvalix::Result<plugins::Binding> Bind(const Context& ctx, const plugins::BindingInput& in) = 0;
  virtual morvalix::Result<void> CheckUnbind(const Context& ctx, const std::string& id,
                                             const std::string& project_id) = 0;
  virtual morvalix::Result<void> Unbind(const Context& ctx, const std::string& id) = 0;
};

// One kind of user selection (MCP servers or skills): per provider, the
// names the runner offers, the names switched off and the provider's error.
class Selection {
 public:
  virtual ~Selection() = default;
  virtual morvalix::Result<userselect::Names> Get(const Context& ctx) = 0;
  virtual morvalix::Result<void> CheckToggle(const Context& ctx, const userselect::ToggleInput& in) = 0;
  virtual morvalix::Result<void> Toggle(const Context& ctx, const userselect::ToggleInput& in) = 0;
};

class PluginsOf final : public PluginReader, public PluginWriter {
 public:
  explicit PluginsOf(std::shared_ptr<plugins::Service> s) : s_(std::move(s)) {}
  morvalix::Result<plugins::View> View(const Context& ctx) override { return s_->View(ctx); }
  morvalix::Result<std::vector<plugins::Server>> Servers(const Context& ctx, const std::string& project_id,
                                                         const std::string& role) override {
    return s_->Servers(ctx, project_id, role);
  }
  morvalix::Result<void> CheckBind(const Context& ctx, const plugins::BindingInput& in) override {
    return s_->CheckBind(ctx, in);
  }
  morvalix::Result<plugins::Binding> Bind(const Context& ctx, const plugins::BindingInput& in) override {
    return s_->Bind(ctx, in);
  }
  morvalix::Result<void> CheckUnbind(const Context& ctx, const std::string& id,
                                     const std::string& project_id) override {
    return s_->CheckUnbind(ctx, id, project_id);
  }
  morvalix::Result<void> Unbind(const Context& ctx, const std::string& id) override { return s_->Unbind(ctx, id); }

 private:
  std::shared_ptr<plugins::Service> s_;
};

// A userselect service (usermcp, userskills).
template <class S>
class SelectionOf final : public Selection {
 public:
  explicit SelectionOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
  morvalix::Result<userselect::Names> Get(const Context& ctx) override {
    auto settings = s_->Get(ctx);
    if (!settings) return std::unexpected(settings.error());
    return userselect::NamesOf(*settings);
  }
  morvalix::Result<void> CheckToggle(const Context& ctx, const userselect::ToggleInput& in) override {
    return s_->CheckToggle(ctx, in);
  }
  morvalix::Result<void> Toggle(const Context& ctx, const userselect::ToggleInput& in) override {
    return s_->Toggle(ctx, in);
  }

 private:
  std::shared_ptr<S> s_;
};

}  // namespace morvalix::mcp::tool
