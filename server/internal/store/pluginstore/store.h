// The plugin store: the user's accounts with outside services, the bindings
// that lend one resource of an account to a project, and the Context7 switch
// in app_settings. Account tokens never come here; the plugin service keeps
// them in the keychain under the account id. One statement per operation and
// no state in memory, so any thread may call it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/store/db/db.h"

namespace morvalix::store::pluginstore {

// The plugin API answers 404 "plugin_not_found".
inline constexpr Sentinel ErrNotFound{"plugin not found"};
// The resource is already bound to the project, or the project or account is
// missing; the plugin API answers 409 "plugin_binding_exists".
inline constexpr Sentinel ErrConflict{"plugin binding conflict"};

// The app_settings key of the Context7 switch.
inline constexpr std::string_view kContext7Key = "plugins_context7";

struct Account {
  std::string id;
  std::string service;  // catalogue id: "railway", "supabase"
  std::string name;
  std::string owner;
  std::string hint;  // masked token, for display only
  std::int64_t resources = 0;
  bool broken = false;  // the service no longer accepts the token
  bool operator==(const Account&) const = default;
};

struct Binding {
  std::string id;
  std::string project_id;
  std::string account_id;
  std::string service;  // read from the account; ignored on save
  std::string resource_id;
  std::string resource_name;
  std::string label;
  bool write = false;  // column can_write
  bool operator==(const Binding&) const = default;
};

void write_json(json::Writer& w, const Account& a);
void write_json(json::Writer& w, const Binding& b);

class Store {
 public:
  explicit Store(db::DB& db) : db_(db) {}

  // Every account by service, then creation.
  Result<std::vector<pluginstore::Account>> Accounts(const Context& ctx);
  // ErrNotFound when there is no such account.
  Result<pluginstore::Account> Account(const Context& ctx, const std::string& id);
  // Inserts, or updates everything but the service of an existing id.
  Result<void> PutAccount(const Context& ctx, const pluginstore::Account& a);
  // Removes the account and, through the schema, its bindings everywhere.
  // ErrNotFound when there is no such account.
  Result<void> DeleteAccount(const Context& ctx, const std::string& id);

  // The project's bindings (all bindings for an empty project id), by
  // service, then creation.
  Result<std::vector<pluginstore::Binding>> Bindings(const Context& ctx, const std::string& project_id);
  // ErrNotFound when there is no such binding.
  Result<pluginstore::Binding> Binding(const Context& ctx, const std::string& id);
  // Inserts; an existing id only takes the new label and write flag.
  Result<void> PutBinding(const Context& ctx, const pluginstore::Binding& b);
  // ErrNotFound when there is no such binding.
  Result<void> DeleteBinding(const Context& ctx, const std::string& id);

  // On unless the stored value is exactly the text false; a missing row is on.
  Result<bool> Context7(const Context& ctx);
  Result<void> PutContext7(const Context& ctx, bool on);

 private:
  db::DB& db_;
};

}  // namespace morvalix::store::pluginstore
