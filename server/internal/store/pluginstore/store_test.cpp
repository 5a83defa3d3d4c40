/*
 * Exercises the plugin store against a test database, covering ordering, upsert rules, error
 * mapping, the settings switch and the JSON form. The fixture seeds two projects and two accounts
 * before each of its tests, because bindings need both parents to exist. Several tests run a table
 * of cases in sequence against one database, so a case sees the rows left by those before it. Raw
 * SQL through db is used where the store offers no operation, such as adding projects or storing
 * odd setting values.
 */
#include "server/internal/store/pluginstore/store.h"

#include <gtest/gtest.h>

#include "server/internal/store/threadstore/testdb.h"

namespace morvalix::store::pluginstore {
namespace {

using store::testing::kCtx;
using store::testing::TestDB;

// The error alone, for tables that mix operations of different results.
template <class T>
Result<void> outcome(const Result<T>& r) {
  if (!r) return fail(r.error());
  return {};
}

// The write_json overload is picked by the type of v, so one helper serves both records.
template <class T>
std::string encode(const T& v) {
  json::Writer w;
  write_json(w, v);
  return w.take();
}

// Projects p1 and p2; a Supabase account s1 and a Railway account r1.
class PluginStore : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may rely on both accounts
  // being saved.
  void SetUp() override {
    db.exec("INSERT INTO projects(id, name) VALUES ('p1', 'one'), ('p2', 'two')");
    ASSERT_TRUE(store.PutAccount(kCtx, supabase));
    ASSERT_TRUE(store.PutAccount(kCtx, railway));
  }
  // The service stays empty because saving ignores it, and the name is derived from the resource:
  // "db-1" gives "db-1 name".
  Binding binding(const std::string& id, const std::string& project, const std::string& account,
                  const std::string& resource) {
    return Binding{id, project, account, "", resource, resource + " name", "", false};
  }
  std::vector<std::string> binding_ids(const std::string& project) {
    auto r = store.Bindings(kCtx, project);
    // A failed query is recorded here as a test failure, so the empty list returned afterwards
    // can't pass as a real empty result.
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> ids;
    if (r) {
      for (const auto& b : *r) ids.push_back(b.id);
    }
    return ids;
  }

  // Must stay declared before store, which is built from a reference to the database and would
  // otherwise be initialized first.
  TestDB db;
  Store store{*db};
  Account supabase{"s1", "supabase", "Work", "acme", "sb_…9f", 3, false};
  Account railway{"r1", "railway", "Home", "", "", 0, false};
};

// SetUp saves supabase first, so getting railway at index 0 shows that the service sorts ahead of
// creation time.
TEST_F(PluginStore, AccountsAreOrderedByServiceAndKeepTheirService) {
  auto all = store.Accounts(kCtx);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], railway);
  EXPECT_EQ((*all)[1], supabase);

  // A second save of the id changes what the service says about the account,
  // never which service it belongs to.
  Account moved{"s1", "railway", "Renamed", "other", "hint", 7, true};
  ASSERT_TRUE(store.PutAccount(kCtx, moved));
  auto got = store.Account(kCtx, "s1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Account{"s1", "supabase", "Renamed", "other", "hint", 7, true}));
}

TEST_F(PluginStore, MissingRowsAreNotFound) {
  struct Case {
    std::string name;
    std::function<Result<void>()> op;
  };
  std::vector<Case> cases = {
      {"account", [&] { return outcome(store.Account(kCtx, "nope")); }},
      {"binding", [&] { return outcome(store.Binding(kCtx, "nope")); }},
      {"delete account", [&] { return store.DeleteAccount(kCtx, "nope"); }},
      {"delete binding", [&] { return store.DeleteBinding(kCtx, "nope"); }},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrNotFound)) << c.name << ": " << r.error().message();
    // The exact text shows that the sentinel comes back without the "plugin account" or "plugin
    // binding" prefix that other errors get.
    EXPECT_EQ(r.error().message(), "plugin not found") << c.name;
  }
}

TEST_F(PluginStore, PutBindingRefusesClashesAndMissingParents) {
  ASSERT_TRUE(store.PutBinding(kCtx, binding("b1", "p1", "s1", "db-1")));
  struct Case {
    std::string name;
    Binding b;
  };
  // The first case repeats project, account and resource under a new id; the other two use a fresh
  // resource, db-2, so only the missing parent can refuse them.
  std::vector<Case> cases = {
      {"same resource under a new id", binding("b2", "p1", "s1", "db-1")},
      {"missing account", binding("b3", "p1", "gone", "db-2")},
      {"missing project", binding("b4", "p9", "s1", "db-2")},
  };
  for (const auto& c : cases) {
    auto r = store.PutBinding(kCtx, c.b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrConflict)) << c.name << ": " << r.error().message();
  }
  // Refused saves must leave no row behind and must not alter b1.
  EXPECT_EQ(binding_ids("p1"), std::vector<std::string>{"b1"});
  auto kept = store.Binding(kCtx, "b1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (Binding{"b1", "p1", "s1", "supabase", "db-1", "db-1 name", "", false}));
}

TEST_F(PluginStore, PutBindingOfAnExistingIdChangesOnlyLabelAndWrite) {
  ASSERT_TRUE(store.PutBinding(kCtx, binding("b1", "p1", "s1", "db-1")));
  // Each field except the id differs from the stored row. p2 and r1 both exist, so neither a
  // missing parent nor a clash on the resource comes into play.
  Binding other{"b1", "p2", "r1", "ignored", "db-9", "other name", "prod", true};
  ASSERT_TRUE(store.PutBinding(kCtx, other));
  auto got = store.Binding(kCtx, "b1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (Binding{"b1", "p1", "s1", "supabase", "db-1", "db-1 name", "prod", true}));
}

TEST_F(PluginStore, BindingsPerProjectOrAllAndGoneWithTheirAccount) {
  ASSERT_TRUE(store.PutBinding(kCtx, binding("b1", "p1", "s1", "db-1")));
  ASSERT_TRUE(store.PutBinding(kCtx, binding("b2", "p1", "r1", "svc-1")));
  // The same account and resource as b1 are accepted here because the project differs; uniqueness
  // covers all three.
  ASSERT_TRUE(store.PutBinding(kCtx, binding("b3", "p2", "s1", "db-1")));

  // Railway sorts before Supabase, whatever the order of creation.
  EXPECT_EQ(binding_ids("p1"), (std::vector<std::string>{"b2", "b1"}));
  EXPECT_EQ(binding_ids("p2"), std::vector<std::string>{"b3"});
  // b2 belongs to railway and leads; b1 and b3 share supabase and follow in creation order, or by
  // id if their times are equal.
  EXPECT_EQ(binding_ids(""), (std::vector<std::string>{"b2", "b1", "b3"}));

  // s1 holds b1 and b3 in two different projects, and both go with it, leaving only the railway
  // binding.
  ASSERT_TRUE(store.DeleteAccount(kCtx, "s1"));
  EXPECT_EQ(binding_ids(""), std::vector<std::string>{"b2"});

  ASSERT_TRUE(store.DeleteBinding(kCtx, "b2"));
  EXPECT_TRUE(binding_ids("").empty());
}

TEST_F(PluginStore, Context7Switch) {
  // Nothing has been stored yet, so this covers the default for a missing row.
  auto fresh = store.Context7(kCtx);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(*fresh);

  struct Case {
    std::string name;
    std::function<void()> set;
    bool want;
    std::string stored;
  };
  // Order matters: the raw UPDATE cases change a row that the earlier PutContext7 calls created.
  // An ASSERT inside a lambda leaves only that lambda, which must return void for it to compile.
  std::vector<Case> cases = {
      {"off", [&] { ASSERT_TRUE(store.PutContext7(kCtx, false)); }, false, "false"},
      {"on again", [&] { ASSERT_TRUE(store.PutContext7(kCtx, true)); }, true, "true"},
      {"zero is not false",
       [&] { db.exec("UPDATE app_settings SET value = '0' WHERE key = 'plugins_context7'"); }, true, "0"},
      {"quoted false is not false",
       [&] { db.exec("UPDATE app_settings SET value = '\"false\"' WHERE key = 'plugins_context7'"); }, true,
       "\"false\""},
  };
  for (const auto& c : cases) {
    c.set();
    auto got = store.Context7(kCtx);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    // Checking the raw column pins the stored text as well, and shows that reading the switch
    // doesn't rewrite an unusual value.
    EXPECT_EQ(db.text("SELECT value FROM app_settings WHERE key = 'plugins_context7'"), c.stored) << c.name;
  }
}

TEST(PluginRecordJSON, Golden) {
  EXPECT_EQ(encode(Account{"s1", "supabase", "Work <main>", "acme", "sb_…9f", 3, true}),
            R"({"id":"s1","service":"supabase","name":"Work \u003cmain\u003e","owner":"acme","hint":"sb_…9f",)"
            R"("resources":3,"broken":true})");
  EXPECT_EQ(encode(Binding{"b1", "p1", "s1", "supabase", "db-1", "Main DB", "", false}),
            R"({"id":"b1","project_id":"p1","account_id":"s1","service":"supabase","resource_id":"db-1",)"
            R"("resource_name":"Main DB","label":"","write":false})");
}

}  // namespace
}  // namespace morvalix::store::pluginstore
