// The routes of a project's database screen and its vault screen:
//   GET    /v1/projects/{id}/vault               connections and secret-looking keys of the env files
//   GET    /v1/projects/{id}/db/connections      the discovered connections with a live status
//   GET    /v1/projects/{id}/db/{conn}/tables    tables and views
//   POST   /v1/projects/{id}/db/{conn}/rows      a filtered, sorted page of one table
//   POST   /v1/projects/{id}/db/{conn}/query     the user's own statement, one transaction
//   POST   /v1/projects/{id}/db/{conn}/start     start a compose-defined database
//   GET    /v1/projects/{id}/db/{conn}/vault     preview moving the address into the vault
//   POST   /v1/projects/{id}/db/{conn}/vault     move it
//   DELETE /v1/projects/{id}/db/{conn}/vault     put the env file's line back
// The user's statements run with the connection's own read-only flag (only
// local addresses may write); no approval step. Handlers keep no state; what
// Deps points at must outlive the mux. Without a vault the three vault routes
// answer 409 "db_vault_unsupported" and vault lines are listed as lost.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "server/internal/dbtool/dbtool.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/httpapi/projectfolder/projectfolder.h"
#include "server/internal/store/team_types.h"
#include "server/internal/vault/vault.h"

namespace morvalix::httpapi::dbapi {

using projectfolder::ProjectList;
using projectfolder::ProjectListOf;

// The database address vault (its errors are vault's); it also resolves
// vault lines to real addresses.
class AddressVault : public dbtool::Resolver {
 public:
  virtual Result<vault::Moved> Move(const std::string& folder, const dbtool::Conn& c) = 0;
  virtual Result<vault::Preview> Preview(const std::string& folder, const dbtool::Conn& c) = 0;
  virtual Result<void> Restore(const std::string& folder, const dbtool::Conn& c) = 0;
};

// The one vault of the server behind that interface.
class VaultOf : public AddressVault {
 public:
  explicit VaultOf(std::shared_ptr<vault::Vault> v) : v_(std::move(v)) {}
  Result<dbtool::Conn> Real(const std::string& id) override { return v_->Real(id); }
  Result<vault::Moved> Move(const std::string& folder, const dbtool::Conn& c) override { return v_->Move(folder, c); }
  Result<vault::Preview> Preview(const std::string& folder, const dbtool::Conn& c) override {
    return v_->MakePreview(folder, c);
  }
  Result<void> Restore(const std::string& folder, const dbtool::Conn& c) override { return v_->Restore(folder, c); }

 private:
  std::shared_ptr<vault::Vault> v_;
};

struct Deps {
  std::shared_ptr<ProjectList> Projects;
  // May be absent.
  std::shared_ptr<AddressVault> Vault;
  // Made here with the fixed limits and tool locations when absent.
  std::shared_ptr<const dbtool::Service> DB;
};

void Routes(http::Mux& mux, Deps d);

}  // namespace morvalix::httpapi::dbapi
