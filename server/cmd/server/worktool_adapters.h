// The agents' request, test, database and vault tools over the services the
// HTTP request and database screens use: the request tool's service, the
// API run history and the database service. Each adapter only forwards; the
// services guard their own state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/internal/apitool/history/history.h"
#include "server/internal/apitool/run/service.h"
#include "server/internal/dbtool/dbtool.h"
#include "server/internal/mcp/tool/tool.h"

namespace morvalix::server {

// Shares ownership of the run service, which therefore lives at least as long as the adapter. The
// pointer is used without a check, so it must not be null.
class MCPRequests final : public mcp::tool::HTTPRequests {
 public:
  explicit MCPRequests(std::shared_ptr<apitool::run::Service> s) : s_(std::move(s)) {}
  Result<std::string> All(const Context& ctx, const apitool::Project& p, apitool::RunInput in) override {
    // The input arrives by value and is moved on, which spares a second copy.
    return s_->All(ctx, p, std::move(in));
  }
  Result<std::string> List(const Context& ctx, const apitool::Project& p) override { return s_->List(ctx, p); }

 private:
  std::shared_ptr<apitool::run::Service> s_;
};

// Results and errors of the history store are returned unchanged. Latest and Get name the project
// as an argument, while List passes on only what q carries.
class MCPAPIHistory final : public mcp::tool::APIHistory {
 public:
  explicit MCPAPIHistory(std::shared_ptr<apitool::history::Store> s) : s_(std::move(s)) {}
  Result<apitool::history::LatestRuns> Latest(const Context& ctx, const std::string& project) override {
    return s_->Latest(ctx, project);
  }
  Result<apitool::history::Page> List(const Context& ctx, const apitool::history::Query& q) override {
    return s_->List(ctx, q);
  }
  Result<apitool::history::Run> Get(const Context& ctx, const std::string& project, const std::string& id) override {
    return s_->Get(ctx, project, id);
  }

 private:
  std::shared_ptr<apitool::history::Store> s_;
};

// One object serves both the database tools and the vault reader, so the two work over the same
// service. The service is held as const, which limits the adapter to its const methods.
class MCPDatabases final : public mcp::tool::Databases, public mcp::tool::VaultReader {
 public:
  explicit MCPDatabases(std::shared_ptr<const dbtool::Service> s) : s_(std::move(s)) {}
  // The resolver is a borrowed pointer, handed on for this call and not kept by the adapter.
  std::vector<dbtool::Conn> Connections(const std::string& root, dbtool::Resolver* vault) override {
    return s_->Connections(root, vault);
  }
  // Returns plain text rather than a Result, so a caller gets no separate error value.
  std::string Status(const Context& ctx, const dbtool::Conn& c) override { return s_->Status(ctx, c); }
  Result<dbtool::Page> Query(const Context& ctx, const dbtool::Conn& c, const std::string& statement) override {
    return s_->Query(ctx, c, statement);
  }
  Result<std::vector<dbtool::Table>> Tables(const Context& ctx, const dbtool::Conn& c) override {
    return s_->Tables(ctx, c);
  }
  Result<std::vector<dbtool::VaultEntry>> VaultEntries(const Context& ctx, const std::string& root,
                                                       dbtool::Resolver* vault) override {
    return s_->VaultEntries(ctx, root, vault);
  }

 private:
  std::shared_ptr<const dbtool::Service> s_;
};

}  // namespace morvalix::server
