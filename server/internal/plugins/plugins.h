// The user's plugin set-up: accounts on the catalogue's outside services
// (their tokens only in the keychain), bindings that lend one resource of an
// account to a project, the Context7 switch, and the plugin MCP servers each
// run of a project receives. The Relay (relay.h) puts the account token into
// a run's requests to a remote server.
//
// The service holds only its options: no lock and no transaction around the
// steps of one operation; request threads, run starts and MCP tool calls use
// it at once, sharing nothing but the store and the keychain.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/contract/run_start.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/keychain/keychain.h"
#include "server/internal/plugins/catalog/catalog.h"
#include "server/internal/store/pluginstore/store.h"

namespace morvalix::plugins {

// Any input rule broken (400 "invalid_request").
inline constexpr Sentinel ErrInvalid{"plugin request invalid"};
// A keychain put, get or delete failed (500 "plugin_secret_unavailable").
inline constexpr Sentinel ErrSecret{"plugin token storage failed"};

// Text limits, in code points.
inline constexpr std::size_t kMaxAccountName = 60;
inline constexpr std::size_t kMaxResourceText = 200;
inline constexpr std::size_t kMaxLabel = 24;
// Server names carry at most this many bytes of a label's slug.
inline constexpr std::size_t kMaxSlug = 20;

using Account = store::pluginstore::Account;
using Binding = store::pluginstore::Binding;

struct AccountInput {
  std::string Service;
  std::string Name;
  std::string Token;
};

struct BindingInput {
  std::string ProjectID;
  std::string AccountID;
  std::string ResourceID;
  std::string ResourceName;
  std::string Label;
  // Absent: false on creation, unchanged on update.
  std::optional<bool> Write;
};

struct View {
  std::shared_ptr<const catalog::Catalog> Services;
  std::vector<Account> Accounts;
  std::vector<Binding> Bindings;
  bool Context7 = true;
};
// {"services","accounts","bindings","context7"}; lists are never null.
void write_json(json::Writer& w, const View& v);

// One plugin MCP server a run of the project may receive.
struct Server {
  std::string Name;
  std::string Service;
  std::string Label;
  // The binding it came from; none for Context7. Never written.
  std::optional<Binding> From;
};
// {"name","service","label"}.
void write_json(json::Writer& w, const Server& s);

// The plugin store's operations the service calls (store::pluginstore::Store).
class Store {
 public:
  virtual ~Store() = default;
  virtual Result<plugins::Account> Account(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<plugins::Account>> Accounts(const Context& ctx) = 0;
  virtual Result<plugins::Binding> Binding(const Context& ctx, const std::string& id) = 0;
  virtual Result<std::vector<plugins::Binding>> Bindings(const Context& ctx, const std::string& project_id) = 0;
  virtual Result<bool> Context7(const Context& ctx) = 0;
  virtual Result<void> DeleteAccount(const Context& ctx, const std::string& id) = 0;
  virtual Result<void> DeleteBinding(const Context& ctx, const std::string& id) = 0;
  virtual Result<void> PutAccount(const Context& ctx, const plugins::Account& a) = 0;
  virtual Result<void> PutBinding(const Context& ctx, const plugins::Binding& b) = 0;
  virtual Result<void> PutContext7(const Context& ctx, bool on) = 0;
};

// The plugin store over the database.
class StoreOf final : public Store {
 public:
  explicit StoreOf(store::pluginstore::Store& s) : s_(s) {}
  Result<plugins::Account> Account(const Context& ctx, const std::string& id) override { return s_.Account(ctx, id); }
  Result<std::vector<plugins::Account>> Accounts(const Context& ctx) override { return s_.Accounts(ctx); }
  Result<plugins::Binding> Binding(const Context& ctx, const std::string& id) override { return s_.Binding(ctx, id); }
  Result<std::vector<plugins::Binding>> Bindings(const Context& ctx, const std::string& project_id) override {
    return s_.Bindings(ctx, project_id);
  }
  Result<bool> Context7(const Context& ctx) override { return s_.Context7(ctx); }
  Result<void> DeleteAccount(const Context& ctx, const std::string& id) override { return s_.DeleteAccount(ctx, id); }
  Result<void> DeleteBinding(const Context& ctx, const std::string& id) override { return s_.DeleteBinding(ctx, id); }
  Result<void> PutAccount(const Context& ctx, const plugins::Account& a) override { return s_.PutAccount(ctx, a); }
  Result<void> PutBinding(const Context& ctx, const plugins::Binding& b) override { return s_.PutBinding(ctx, b); }
  Result<void> PutContext7(const Context& ctx, bool on) override { return s_.PutContext7(ctx, on); }

 private:
  store::pluginstore::Store& s_;
};

// Where account tokens live: item name the account id, value the token.
class Secrets {
 public:
  virtual ~Secrets() = default;
  virtual Result<void> Delete(const std::string& id) = 0;
  virtual Result<std::string> Get(const std::string& id) = 0;
  virtual Result<void> Put(const std::string& id, const std::string& value) = 0;
};

// The keychain of the plugins area.
class KeychainSecrets final : public Secrets {
 public:
  explicit KeychainSecrets(keychain::Keychain k) : k_(std::move(k)) {}
  Result<void> Delete(const std::string& id) override { return k_.Delete(id); }
  Result<std::string> Get(const std::string& id) override { return k_.Get(id); }
  Result<void> Put(const std::string& id, const std::string& value) override { return k_.Put(id, value); }

 private:
  keychain::Keychain k_;
};

struct Options {
  std::shared_ptr<plugins::Store> Store;
  std::shared_ptr<plugins::Secrets> Secrets;
  catalog::Client Client;
  // The default public endpoints when absent.
  std::shared_ptr<const catalog::Catalog> Catalog;
  std::function<std::string()> NewID;
  std::function<bool(std::string_view)> ValidToken;
};

class Service {
 public:
  explicit Service(Options o);

  Result<Account> AddAccount(const Context& ctx, const AccountInput& in);
  Result<Account> UpdateAccount(const Context& ctx, const std::string& id, const AccountInput& in);
  Result<void> RemoveAccount(const Context& ctx, const std::string& id);
  Result<std::vector<catalog::Resource>> Resources(const Context& ctx, const std::string& id);

  Result<Binding> Bind(const Context& ctx, const BindingInput& in);
  Result<void> CheckBind(const Context& ctx, const BindingInput& in);
  Result<Binding> UpdateBinding(const Context& ctx, const std::string& id, const BindingInput& in);
  Result<void> CheckUnbind(const Context& ctx, const std::string& id, const std::string& project_id);
  Result<void> Unbind(const Context& ctx, const std::string& id);

  // Accounts and bindings by service, then creation, and the switch.
  Result<plugins::View> View(const Context& ctx);
  Result<void> SetContext7(const Context& ctx, bool on);

  // The servers of a project for a role (empty: every role); Context7 first
  // when it is switched on, then the bindings in store order.
  Result<std::vector<Server>> Servers(const Context& ctx, const std::string& project_id, const std::string& role);
  // What a run receives; never fails: what cannot be prepared is logged and left out.
  std::vector<contract::RunPlugin> ForRun(const Context& ctx, const std::string& project_id, const std::string& role);

  const catalog::Catalog& catalogue() const { return *o_.Catalog; }

 private:
  Result<const catalog::Service*> service(std::string_view id) const;
  Result<void> check(const Context& ctx, const catalog::Service& svc, const std::string& token, Account& a) const;
  Result<Binding> prepareBinding(const Context& ctx, const BindingInput& in);
  // Servers, with what was built before a bindings read failed.
  std::pair<std::vector<Server>, std::optional<Error>> servers(const Context& ctx, const std::string& project_id,
                                                               const std::string& role);

  Options o_;
};

// The text rule: trimmed, not empty, at most `limit` code points, no line
// feed or carriage return. The trimmed value, or nothing when refused.
std::optional<std::string> text(std::string_view s, std::size_t limit);
// The label rule: empty, or the text rule with kMaxLabel.
std::optional<std::string> label(std::string_view s);
// 4 bytes, "…", 4 bytes for a token of at least 12 bytes; "…" otherwise.
std::string hint(std::string_view token);
// The label as a name part: lower-cased (Turkish letters folded to ASCII),
// runs of anything but a-z and 0-9 made one "_", at most kMaxSlug bytes.
std::string slug(std::string_view label);
// The service id, "_" and the label's slug, then "_2", "_3"... until free;
// the name is then taken.
std::string serverName(std::set<std::string>& taken, std::string_view service, std::string_view label);

}  // namespace morvalix::plugins
