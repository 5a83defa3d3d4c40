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
#include "server/internal/store/team_types.h"

namespace morvalix::httpapi::dbapi {

class ProjectList {
 public:
  virtual ~ProjectList() = default;
  virtual Result<std::vector<store::Project>> Projects(const Context& ctx) = 0;
};

template <class S>
class ProjectListOf : public ProjectList {
 public:
  explicit ProjectListOf(S& s) : s_(s) {}
  Result<std::vector<store::Project>> Projects(const Context& ctx) override { return s_.Projects(ctx); }

 private:
  S& s_;
};

// The errors a vault reports, mapped to the fixed codes of the vault routes.
inline constexpr Sentinel ErrVaultUnsupported{"db_vault_unsupported"};
inline constexpr Sentinel ErrVaultAmbiguous{"db_vault_ambiguous"};
inline constexpr Sentinel ErrVaultTooLong{"db_vault_too_long"};
inline constexpr Sentinel ErrVaultMissing{"db_vault_missing"};

struct Moved {
  std::string id;
  std::vector<std::string> leftover;
};

struct VaultPreview {
  std::string file;
  std::int64_t line = 0;
  std::string before;
  std::string after;
};

// The database address vault; it also resolves vault lines to real addresses.
class AddressVault : public dbtool::Resolver {
 public:
  virtual Result<Moved> Move(const std::string& folder, const dbtool::Conn& c) = 0;
  virtual Result<VaultPreview> Preview(const std::string& folder, const dbtool::Conn& c) = 0;
  virtual Result<void> Restore(const std::string& folder, const dbtool::Conn& c) = 0;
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
