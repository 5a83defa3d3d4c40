#include <gtest/gtest.h>

#include <algorithm>

#include "common/keychain/memory.h"
#include "server/internal/plugins/plugins.h"
#include "tests/support/http_standin.h"

namespace morvalix::plugins {
namespace {

using testing::HttpStandin;
using testing::StandinAnswer;
using store::pluginstore::ErrConflict;
using store::pluginstore::ErrNotFound;

// The plugin store's rules in memory: accounts and bindings by service,
// then insertion; one binding per project, account and resource.
class MemoryStore final : public Store {
 public:
  std::vector<plugins::Account> accounts;
  std::vector<plugins::Binding> bindings;
  std::vector<std::string> projects = {"p1", "p2"};
  std::optional<Error> fail_put_account;
  std::optional<Error> fail_bindings;
  std::optional<Error> fail_context7;
  bool context7 = true;
  int account_puts = 0;

  Result<plugins::Account> Account(const Context&, const std::string& id) override {
    for (const auto& a : accounts) {
      if (a.id == id) return a;
    }
    return fail(ErrNotFound);
  }
  Result<std::vector<plugins::Account>> Accounts(const Context&) override {
    auto out = accounts;
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.service < b.service; });
    return out;
  }
  Result<plugins::Binding> Binding(const Context&, const std::string& id) override {
    for (const auto& b : bindings) {
      if (b.id == id) return with_service(b);
    }
    return fail(ErrNotFound);
  }
  Result<std::vector<plugins::Binding>> Bindings(const Context&, const std::string& project) override {
    if (fail_bindings) return fail(*fail_bindings);
    std::vector<plugins::Binding> out;
    for (const auto& b : bindings) {
      if (project.empty() || b.project_id == project) out.push_back(with_service(b));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.service < b.service; });
    return out;
  }
  Result<bool> Context7(const Context&) override {
    if (fail_context7) return fail(*fail_context7);
    return context7;
  }
  Result<void> DeleteAccount(const Context&, const std::string& id) override {
    const auto n = std::erase_if(accounts, [&](const auto& a) { return a.id == id; });
    if (n == 0) return fail(ErrNotFound);
    std::erase_if(bindings, [&](const auto& b) { return b.account_id == id; });
    return {};
  }
  Result<void> DeleteBinding(const Context&, const std::string& id) override {
    if (std::erase_if(bindings, [&](const auto& b) { return b.id == id; }) == 0) return fail(ErrNotFound);
    return {};
  }
  Result<void> PutAccount(const Context&, const plugins::Account& a) override {
    ++account_puts;
    if (fail_put_account) return fail(*fail_put_account);
    for (auto& old : accounts) {
      if (old.id == a.id) {
        const std::string service = old.service;
        old = a;
        old.service = service;
        return {};
      }
    }
    accounts.push_back(a);
    return {};
  }
  Result<void> PutBinding(const Context&, const plugins::Binding& b) override {
    for (auto& old : bindings) {
      if (old.id == b.id) {
        old.label = b.label;
        old.write = b.write;
        return {};
      }
    }
    if (std::find(projects.begin(), projects.end(), b.project_id) == projects.end()) return fail(ErrConflict);
    for (const auto& old : bindings) {
      if (old.project_id == b.project_id && old.account_id == b.account_id && old.resource_id == b.resource_id) {
        return fail(ErrConflict);
      }
    }
    bindings.push_back(b);
    return {};
  }
  Result<void> PutContext7(const Context&, bool on) override {
    context7 = on;
    return {};
  }

 private:
  plugins::Binding with_service(plugins::Binding b) const {
    for (const auto& a : accounts) {
      if (a.id == b.account_id) b.service = a.service;
    }
    return b;
  }
};

class MemorySecrets final : public Secrets {
 public:
  std::shared_ptr<keychain::MemoryBackend> backend = std::make_shared<keychain::MemoryBackend>();
  keychain::Keychain k{.Service = "app.halvorek.plugins.test", .Limit = 0, .Backend = backend};
  Result<void> Delete(const std::string& id) override { return k.Delete(id); }
  Result<std::string> Get(const std::string& id) override { return k.Get(id); }
  Result<void> Put(const std::string& id, const std::string& value) override { return k.Put(id, value); }
};

constexpr const char* kRailwayAnswer =
    R"({"data":{"me":{"name":"Ada","workspaces":[{"projects":{"edges":[{"node":{"id":"p1","name":"Shop",)"
    R"("workspace":{"name":"Team"},"environments":{"edges":[{"node":{"id":"e1","name":"production"}},)"
    R"({"node":{"id":"e2","name":"staging"}}]}}}]}}]}}})";

struct Fixture {
  HttpStandin api;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<MemorySecrets> secrets = std::make_shared<MemorySecrets>();
  int ids = 0;
  Service svc;

  Fixture()
      : svc(Options{.Store = store,
                    .Secrets = secrets,
                    .Client = {},
                    .Catalog = std::make_shared<const catalog::Catalog>(
                        catalog::Endpoints{.SupabaseAPI = api.url(), .RailwayAPI = api.url(),
                                           .RailwayMCP = "https://rw.example", .SupabaseMCP = "https://sb.example",
                                           .Context7MCP = "https://c7.example"}),
                    .NewID = [this] { return "ID" + std::to_string(++ids); },
                    .ValidToken = keychain::ValidToken}) {
    api.fallback(StandinAnswer{.status = 200, .body = kRailwayAnswer});
  }
  Account add(const std::string& token = "rw-token-123456") {
    auto a = svc.AddAccount(Context::Background(), {.Service = "railway", .Name = " Main ", .Token = token});
    EXPECT_TRUE(a) << a.error().message();
    return a.value_or(Account{});
  }
  Binding bind(const std::string& project, const std::string& account, const std::string& resource,
               const std::string& label = "", std::optional<bool> write = std::nullopt) {
    auto b = svc.Bind(Context::Background(), {.ProjectID = project, .AccountID = account, .ResourceID = resource,
                                              .ResourceName = "Shop / production", .Label = label, .Write = write});
    EXPECT_TRUE(b) << b.error().message();
    return b.value_or(Binding{});
  }
};

TEST(PluginRules, TextLabelHintSlug) {
  struct TextCase {
    std::string in;
    std::size_t limit;
    std::optional<std::string> want;
  };
  const TextCase texts[] = {
      {"  Main  ", 60, "Main"},
      {std::string(60, 'a'), 60, std::string(60, 'a')},
      {"  " + std::string(60, 'a') + " ", 60, std::string(60, 'a')},
      {std::string(61, 'a'), 60, std::nullopt},
      {"Ü" + std::string(59, 'a'), 60, "Ü" + std::string(59, 'a')},
      {"a\nb", 60, std::nullopt},
      {"a\rb", 60, std::nullopt},
      {"   ", 60, std::nullopt},
      {"", 60, std::nullopt},
  };
  for (const auto& c : texts) EXPECT_EQ(text(c.in, c.limit), c.want) << c.in;
  EXPECT_EQ(label(""), "");
  EXPECT_EQ(label("   "), std::nullopt);
  EXPECT_EQ(label(std::string(24, 'x')), std::string(24, 'x'));
  EXPECT_EQ(label(std::string(25, 'x')), std::nullopt);

  EXPECT_EQ(hint("abcdefghijkl"), "abcd\u2026ijkl");
  EXPECT_EQ(hint("abcdefghijk"), "\u2026");
  EXPECT_EQ(hint("rw-token-123456"), "rw-t\u20263456");

  const std::pair<std::string, std::string> slugs[] = {
      {"Üretim Çalışma", "uretim_calisma"},
      {"uretim-calisma", "uretim_calisma"},
      {"Prod DB", "prod_db"},
      {"--x--", "x"},
      {"ĞIŞÖ", "giso"},
      {std::string(24, 'a'), std::string(20, 'a')},
      {std::string(19, 'a') + " bbbb", std::string(19, 'a')},
      {"", ""},
      {"!!!", ""},
  };
  for (const auto& [in, want] : slugs) EXPECT_EQ(slug(in), want) << in;

  std::set<std::string> taken;
  EXPECT_EQ(serverName(taken, "railway", ""), "railway");
  EXPECT_EQ(serverName(taken, "railway", ""), "railway_2");
  EXPECT_EQ(serverName(taken, "railway", "!!"), "railway_3");
  EXPECT_EQ(serverName(taken, "supabase", "Üretim Çalışma"), "supabase_uretim_calisma");
  EXPECT_EQ(serverName(taken, "supabase", "uretim-calisma"), "supabase_uretim_calisma_2");
}

TEST(PluginAccounts, AddChecksTheTokenAndKeepsItOnlyInTheKeychain) {
  Fixture f;
  Account a = f.add();
  EXPECT_EQ(a, (Account{.id = "ID1", .service = "railway", .name = "Main", .owner = "Ada",
                        .hint = "rw-t\u20263456", .resources = 2, .broken = false}));
  EXPECT_EQ(f.secrets->Get("ID1").value_or(""), "rw-token-123456");
  ASSERT_EQ(f.store->accounts.size(), 1u);
  EXPECT_EQ(f.store->accounts[0], a);
  const auto reqs = f.api.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer rw-token-123456");
}

TEST(PluginAccounts, RefusalsStoreNothing) {
  struct Case {
    AccountInput in;
    const Sentinel* want;
  };
  const Case cases[] = {
      {{"context7", "Main", "rw-token-123456"}, &ErrInvalid},
      {{"x", "Main", "rw-token-123456"}, &ErrInvalid},
      {{"railway", std::string(61, 'n'), "rw-token-123456"}, &ErrInvalid},
      {{"railway", "a\nb", "rw-token-123456"}, &ErrInvalid},
      {{"railway", "   ", "rw-token-123456"}, &ErrInvalid},
      {{"railway", "Main", "short"}, &ErrInvalid},
      {{"railway", "Main", "has space in it"}, &ErrInvalid},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.svc.AddAccount(Context::Background(), c.in);
    ASSERT_FALSE(r) << c.in.Service << " " << c.in.Name;
    EXPECT_TRUE(r.error().is(*c.want)) << r.error().message();
    EXPECT_EQ(r.error().message(), "plugin request invalid");
    EXPECT_EQ(f.api.count(), 0u) << "no outside call for " << c.in.Service;
    EXPECT_TRUE(f.store->accounts.empty());
    EXPECT_EQ(f.secrets->backend->size(), 0u);
  }

  // The service refuses or is down: nothing stored either.
  const std::pair<StandinAnswer, const Sentinel*> remote[] = {
      {StandinAnswer{.status = 200, .body = R"({"errors":[{"message":"Not Authorized"}]})"}, &catalog::ErrUnauthorized},
      {StandinAnswer{.status = 500, .body = "{}"}, &catalog::ErrUnavailable},
  };
  for (const auto& [answer, want] : remote) {
    Fixture f;
    f.api.fallback(answer);
    auto r = f.svc.AddAccount(Context::Background(), {"railway", "Main", "rw-token-123456"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*want)) << r.error().message();
    EXPECT_TRUE(f.store->accounts.empty());
    EXPECT_EQ(f.secrets->backend->size(), 0u);
  }
}

TEST(PluginAccounts, AFailedStoreWriteTakesTheTokenBackAndAKeychainFailureIsSecret) {
  Fixture f;
  f.store->fail_put_account = Error("disk full");
  auto r = f.svc.AddAccount(Context::Background(), {"railway", "Main", "rw-token-123456"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
  EXPECT_EQ(f.secrets->backend->size(), 0u) << "the token stayed behind";

  Fixture g;
  g.secrets->backend->fail_next(Error(keychain::ErrUnavailable));
  auto s = g.svc.AddAccount(Context::Background(), {"railway", "Main", "rw-token-123456"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrSecret));
  EXPECT_TRUE(s.error().message().starts_with("plugin token storage failed: ")) << s.error().message();
  EXPECT_TRUE(g.store->accounts.empty());
}

TEST(PluginAccounts, OwnerFailureLeavesTheOwnerEmpty) {
  Fixture f;
  f.api.respond([](const testing::StandinRequest& r) -> std::optional<StandinAnswer> {
    if (r.body.find("email") != std::string::npos) return StandinAnswer{.status = 500, .body = "{}"};
    return std::nullopt;
  });
  Account a = f.add();
  EXPECT_EQ(a.owner, "");
  EXPECT_EQ(a.resources, 2);
}

TEST(PluginAccounts, UpdateRemoveAndResourcesMarkBroken) {
  Fixture f;
  Account a = f.add();
  auto renamed = f.svc.UpdateAccount(Context::Background(), a.id, {.Service = "supabase", .Name = "Other", .Token = ""});
  ASSERT_TRUE(renamed) << renamed.error().message();
  EXPECT_EQ(renamed->name, "Other");
  EXPECT_EQ(renamed->service, "railway");
  EXPECT_TRUE(f.svc.UpdateAccount(Context::Background(), "nope", {.Service = "", .Name = "x", .Token = ""})
                  .error()
                  .is(ErrNotFound));
  auto retoken = f.svc.UpdateAccount(Context::Background(), a.id, {.Service = "", .Name = "", .Token = "rw-newtoken-9999"});
  ASSERT_TRUE(retoken) << retoken.error().message();
  EXPECT_EQ(retoken->hint, "rw-n\u20269999");
  EXPECT_EQ(f.secrets->Get(a.id).value_or(""), "rw-newtoken-9999");

  // Refused later: marked broken once; the next success clears it. Each
  // listing asks twice (the viewer, then the fallback).
  const StandinAnswer refused_answer{.status = 401, .body = "{}"};
  f.api.script({refused_answer, refused_answer, refused_answer, refused_answer});
  auto refused = f.svc.Resources(Context::Background(), a.id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(catalog::ErrUnauthorized));
  EXPECT_TRUE(f.store->accounts[0].broken);
  const int puts = f.store->account_puts;
  EXPECT_FALSE(f.svc.Resources(Context::Background(), a.id));
  EXPECT_EQ(f.store->account_puts, puts) << "an account already broken is not written again";
  auto listed = f.svc.Resources(Context::Background(), a.id);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_FALSE(f.store->accounts[0].broken);

  ASSERT_TRUE(f.svc.RemoveAccount(Context::Background(), a.id));
  EXPECT_EQ(f.secrets->backend->size(), 0u);
  EXPECT_TRUE(f.svc.RemoveAccount(Context::Background(), a.id).error().is(ErrNotFound));
}

TEST(PluginBindings, BindCheckUpdateUnbind) {
  Fixture f;
  Account a = f.add();
  Binding b = f.bind("p1", a.id, "p1:e1");
  EXPECT_EQ(b, (Binding{.id = "ID2", .project_id = "p1", .account_id = a.id, .service = "railway",
                        .resource_id = "p1:e1", .resource_name = "Shop / production", .label = "", .write = false}));
  const BindingInput again{.ProjectID = "p1", .AccountID = a.id, .ResourceID = "p1:e1", .ResourceName = "Shop",
                           .Label = "", .Write = true};
  EXPECT_TRUE(f.svc.CheckBind(Context::Background(), again).error().is(ErrConflict));
  EXPECT_TRUE(f.svc.Bind(Context::Background(), again).error().is(ErrConflict));
  auto other = again;
  other.ProjectID = "p2";
  EXPECT_TRUE(f.svc.CheckBind(Context::Background(), other));
  other.ProjectID = "";
  EXPECT_TRUE(f.svc.CheckBind(Context::Background(), other).error().is(ErrInvalid));
  other.ProjectID = "p2";
  other.AccountID = "nope";
  EXPECT_TRUE(f.svc.CheckBind(Context::Background(), other).error().is(ErrNotFound));
  other.AccountID = a.id;
  other.Label = "   ";
  EXPECT_TRUE(f.svc.Bind(Context::Background(), other).error().is(ErrInvalid));
  other.Label = "";
  other.ResourceID = std::string(201, 'r');
  EXPECT_TRUE(f.svc.Bind(Context::Background(), other).error().is(ErrInvalid));

  auto labelled = f.svc.UpdateBinding(Context::Background(), b.id, {.ProjectID = "p2", .AccountID = "", .ResourceID = "x",
                                                                      .ResourceName = "", .Label = " Prod ", .Write = true});
  ASSERT_TRUE(labelled) << labelled.error().message();
  EXPECT_EQ(labelled->label, "Prod");
  EXPECT_TRUE(labelled->write);
  EXPECT_EQ(labelled->project_id, "p1");
  auto cleared = f.svc.UpdateBinding(Context::Background(), b.id, {});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->label, "");
  EXPECT_TRUE(cleared->write) << "an absent write keeps the flag";
  EXPECT_TRUE(f.svc.UpdateBinding(Context::Background(), b.id, {.Label = std::string(25, 'x')}).error().is(ErrInvalid));
  EXPECT_TRUE(f.svc.UpdateBinding(Context::Background(), "nope", {}).error().is(ErrNotFound));

  EXPECT_TRUE(f.svc.CheckUnbind(Context::Background(), b.id, "p1"));
  auto foreign = f.svc.CheckUnbind(Context::Background(), b.id, "p2");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "plugin not found");
  ASSERT_TRUE(f.svc.Unbind(Context::Background(), b.id));
  EXPECT_TRUE(f.svc.Unbind(Context::Background(), b.id).error().is(ErrNotFound));
}

TEST(PluginServers, RolesNamesAndWhatARunGets) {
  Fixture f;
  Account a = f.add();
  f.bind("p1", a.id, "p1:e1", "Üretim Çalışma");
  f.bind("p1", a.id, "p1:e2", "uretim-calisma", true);
  auto names = [&](const std::string& role) {
    std::vector<std::string> out;
    auto list = f.svc.Servers(Context::Background(), "p1", role);
    EXPECT_TRUE(list) << role;
    for (const auto& s : list.value_or(std::vector<Server>{})) out.push_back(s.Name);
    return out;
  };
  EXPECT_EQ(names("reviewer"), (std::vector<std::string>{"context7"}));
  EXPECT_EQ(names(""), (std::vector<std::string>{"context7", "railway_uretim_calisma", "railway_uretim_calisma_2"}));
  f.store->context7 = false;
  EXPECT_EQ(names("developer"), (std::vector<std::string>{"railway_uretim_calisma", "railway_uretim_calisma_2"}));
  f.store->fail_context7 = Error("no settings");
  EXPECT_EQ(names(""), (std::vector<std::string>{"railway_uretim_calisma", "railway_uretim_calisma_2"}));
  f.store->fail_context7.reset();
  f.store->context7 = true;
  EXPECT_EQ(names("").size(), 3u);
  EXPECT_EQ(f.svc.Servers(Context::Background(), "unknown", "").value().size(), 1u);

  auto run = f.svc.ForRun(Context::Background(), "p1", "");
  ASSERT_EQ(run.size(), 3u);
  EXPECT_EQ(run[0], (contract::RunPlugin{.name = "context7", .url = "https://c7.example/mcp", .token = std::nullopt,
                                         .deny = {}, .note = run[0].note}));
  EXPECT_EQ(run[1].url, "https://rw.example");
  EXPECT_EQ(run[1].token, "rw-token-123456");
  EXPECT_EQ(run[1].deny, catalog::kRailwayWrites);
  EXPECT_TRUE(run[2].deny.empty()) << "a writable binding denies nothing";
  EXPECT_NE(run[1].note.find("projectId p1 and environmentId e1"), std::string::npos) << run[1].note;

  // A token that cannot be read leaves only its servers out; a bindings read
  // error leaves what was built.
  (void)f.secrets->backend->clear(f.secrets->k.Service, a.id);
  auto without = f.svc.ForRun(Context::Background(), "p1", "");
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0].name, "context7");
  f.store->fail_bindings = Error("db down");
  EXPECT_EQ(f.svc.ForRun(Context::Background(), "p1", "").size(), 1u);
  EXPECT_FALSE(f.svc.Servers(Context::Background(), "p1", ""));
}

TEST(PluginView, CatalogueAccountsBindingsAndSwitch) {
  Fixture f;
  Account a = f.add();
  f.bind("p1", a.id, "p1:e1");
  auto v = f.svc.View(Context::Background());
  ASSERT_TRUE(v);
  json::Writer w;
  write_json(w, *v);
  const json::Value got = json::Value::parse(w.str());
  EXPECT_EQ(got["services"].size(), 3u);
  EXPECT_EQ(got["accounts"][0]["hint"], "rw-t\u20263456");
  EXPECT_EQ(got["accounts"][0].size(), 7u) << "no token member";
  EXPECT_EQ(got["bindings"][0]["resource_id"], "p1:e1");
  EXPECT_EQ(got["context7"], true);
  EXPECT_EQ(w.str().find("rw-token-123456"), std::string::npos);
  ASSERT_TRUE(f.svc.SetContext7(Context::Background(), false));
  EXPECT_FALSE(f.svc.View(Context::Background())->Context7);
  f.store->fail_context7 = Error("no settings");
  EXPECT_FALSE(f.svc.View(Context::Background()));
}

}  // namespace
}  // namespace morvalix::plugins
