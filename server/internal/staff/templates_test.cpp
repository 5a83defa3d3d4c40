/*
 * Drives the service's template operations against an in-memory keychain, a local HTTP server and
 * approvals the test answers itself. The fixture copies the base service's options, adds the
 * keychain and approvals, and builds a second service, `with`; the base `service` remains for the
 * case without a keychain. Tests then look past the returned values at what each operation left
 * behind: rows in the database, items in the keychain, requests that reached the server and
 * approvals asked for.
 */
#include <gtest/gtest.h>

#include "common/fs/fs.h"
#include "common/keychain/memory.h"
#include "server/internal/runs/permissions.h"
#include "server/internal/staff/service_fixture_test.h"
#include "tests/support/http_standin.h"

namespace morvalix::staff::testing {
namespace {

using morvalix::testing::HttpStandin;
using morvalix::testing::StandinAnswer;

const std::string kService = "app.halvorek.staff.test";

// The staff area's keychain over an in-memory store, with its real rules.
class KeychainSecrets final : public integration::Secrets {
 public:
  // The backend is shared with the fixture, so a test can inspect or remove items underneath the
  // keychain the service uses.
  explicit KeychainSecrets(std::shared_ptr<keychain::MemoryBackend> b)
      : k_{.Service = kService, .Limit = 0, .Backend = std::move(b)} {}
  Result<void> Delete(const std::string& id) override { return k_.Delete(id); }
  Result<std::string> Get(const std::string& id) override { return k_.Get(id); }
  Result<void> Put(const std::string& id, const std::string& value) override { return k_.Put(id, value); }

 private:
  keychain::Keychain k_;
};

// The approval cards: each request is kept and answered as the test says.
class FakeActions final : public Actions {
 public:
  Result<void> RequestAction(const Context&, const std::string& run_id, const std::string& tool,
                             const std::string& summary, const json::Ordered& detail) override {
    // Recorded before the answer, so denied requests are counted too. The detail is kept as text,
    // which makes comparisons cover the order of its keys as well.
    asked.push_back({run_id, tool, summary, detail.dump()});
    if (!allow) return fail(runs::ErrActionDenied);
    return {};
  }
  struct Asked {
    std::string run_id, tool, summary, detail;
  };
  std::vector<Asked> asked;
  // Denies until a test says otherwise, so a write that goes out without approval cannot pass
  // unnoticed.
  bool allow = false;
};

class StaffTemplateOps : public StaffServiceTest {
 protected:
  // Only the options are changed, so both services work on the same store and a test can set up
  // agents there for `with` to find.
  StaffTemplateOps() : backend(std::make_shared<keychain::MemoryBackend>()) {
    Options o = service.options();
    o.Keychain = std::make_shared<KeychainSecrets>(backend);
    o.Actions = &actions;
    with = std::make_unique<Service>(std::move(o));
  }

  // The defaults form a valid GET template with a secret. The method is given in lower case on
  // purpose: the tests expect it stored in capitals. The URL leads to the local server, and {{q}}
  // is filled from the call's parameters.
  apitemplate::Input input(std::string name = "keyword_volume", std::string method = "get") {
    apitemplate::Input in;
    in.Name = std::move(name);
    in.Description = "Search volume of a keyword";
    in.Method = std::move(method);
    in.URL = api.url() + "/v?q={{q}}";
    in.Params = {{"q", "string", true, ""}};
    in.SecretHeader = "X-Key";
    in.Secret = "s3cr3t-value";
    return in;
  }
  // Reads the backend directly under the account name secretID builds, so the answer is what is
  // stored and not what the service reports.
  std::optional<std::string> item(const std::string& id) {
    auto v = backend->lookup(kService, secretID(id));
    return v ? *v : std::nullopt;
  }

  std::shared_ptr<keychain::MemoryBackend> backend;
  // Declared before `with`, which holds a pointer to it: members are destroyed in reverse order,
  // so the service goes first.
  FakeActions actions;
  HttpStandin api;
  std::unique_ptr<Service> with;
};

TEST_F(StaffTemplateOps, SecretsLiveInTheKeychainAndFollowTheSecretHeader) {
  auto t = with->CreateTemplate(kCtx, "p1", input());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Method, "GET");
  EXPECT_EQ(t->ProjectID, "p1");
  EXPECT_TRUE(t->HasSecret);
  EXPECT_EQ(item(t->ID), "s3cr3t-value");
  // Joins the text columns and looks for the start of the secret in them; a count of 0 means no
  // row carries it.
  EXPECT_EQ(db.count("SELECT count(*) FROM staff_api_templates WHERE instr(headers || url || body || secret_header, "
                     "'s3cr3t') > 0"),
            0);

  // No secret given: the stored one stays; a new one replaces it.
  apitemplate::Input keep = input();
  // An empty Secret makes saveTemplate skip the keychain, and HasSecret keeps the value loaded
  // from the row.
  keep.Secret.clear();
  keep.Description = "Volume";
  auto kept = with->UpdateTemplate(kCtx, t->ID, keep);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_TRUE(kept->HasSecret);
  EXPECT_EQ(kept->Description, "Volume");
  EXPECT_EQ(kept->CreatedAt, t->CreatedAt);
  apitemplate::Input other = input();
  other.Secret = "n3w-s3cr3t";
  ASSERT_TRUE(with->UpdateTemplate(kCtx, t->ID, other));
  EXPECT_EQ(item(t->ID), "n3w-s3cr3t");

  // Without a secret header there is no secret, whatever the keychain holds.
  keep.SecretHeader.clear();
  // saveTemplate drops only the flag here. The keychain item stays, so naming a header again later
  // would find it.
  auto cleared = with->UpdateTemplate(kCtx, t->ID, keep);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->HasSecret);

  // A secret header but never a secret.
  apitemplate::Input bare = input("bare");
  bare.Secret.clear();
  // Nothing was put in the keychain for this new id, so naming a header alone does not set
  // HasSecret.
  auto b = with->CreateTemplate(kCtx, "p1", bare);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->HasSecret);

  auto listed = with->Templates(kCtx, "p1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // This template was created second yet is listed first, so the list does not follow the order of
  // creation.
  EXPECT_EQ(listed->at(0).Name, "bare");

  ASSERT_TRUE(with->DeleteTemplate(kCtx, t->ID));
  EXPECT_EQ(item(t->ID), std::nullopt);
  // DeleteTemplate ignores what the keychain answers, so the error for a repeated delete comes
  // from the store.
  auto again = with->DeleteTemplate(kCtx, t->ID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(sst::ErrNotFound));
  EXPECT_TRUE(with->UpdateTemplate(kCtx, t->ID, input()).error().is(sst::ErrNotFound));
}

TEST_F(StaffTemplateOps, AFailedSaveLeavesNeitherRowNorItemBehind) {
  auto first = with->CreateTemplate(kCtx, "p1", input());
  ASSERT_TRUE(first);

  // A name clash: the new item goes again, the replaced one comes back.
  auto clash = with->CreateTemplate(kCtx, "p1", input());
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().is(sst::ErrTemplateExists));
  // The clashing template had its own new id, so its secret was first stored as a second item.
  // With nothing replaced, the undo deletes it, and only the first template's item is left.
  EXPECT_EQ(backend->size(), 1u);
  auto second = with->CreateTemplate(kCtx, "p1", input("second"));
  ASSERT_TRUE(second);
  apitemplate::Input rename = input();
  rename.Secret = "0ther-s3cr3t";
  // Here the id already had an item. The new secret overwrites it before the row fails on the
  // taken name, and the undo puts the old value back.
  ASSERT_FALSE(with->UpdateTemplate(kCtx, second->ID, rename));
  EXPECT_EQ(item(second->ID), "s3cr3t-value");

  // The keychain refuses a secret with a blank, and then nothing is stored.
  apitemplate::Input blank = input("blank");
  blank.Secret = "has a blank";
  auto refused = with->CreateTemplate(kCtx, "p1", blank);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrInvalid));
  EXPECT_EQ(refused.error().message(), "staff_invalid: the secret could not be kept in the Keychain");
  // The secret is stored before the row, so a refusal by the keychain ends the save before the
  // store is touched.
  EXPECT_EQ(db.count("SELECT count(*) FROM staff_api_templates WHERE name = 'blank'"), 0);

  // Without a keychain no secret can be kept.
  auto without = service.CreateTemplate(kCtx, "p1", input("nokeychain"));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), "staff_invalid: the secret could not be kept in the Keychain");

  // Validation errors carry both codes.
  auto bad = with->CreateTemplate(kCtx, "p1", input("Bad"));
  // The capital letter fails validation, which comes before any keychain access; the count of 2
  // below is still just the items of the first and second templates.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrInvalid));
  EXPECT_TRUE(bad.error().is(apitemplate::ErrInvalid));
  EXPECT_EQ(bad.error().message(),
            "staff_invalid: template_invalid: template names are lowercase slugs, like keyword_volume");
  EXPECT_EQ(backend->size(), 2u);
}

TEST_F(StaffTemplateOps, AgentsCallTheirListedTemplatesAndWritesWaitForTheUser) {
  auto get = with->CreateTemplate(kCtx, "p1", input());
  auto post = with->CreateTemplate(kCtx, "p1", input("create_item", "post"));
  auto unlisted = with->CreateTemplate(kCtx, "p1", input("unlisted"));
  ASSERT_TRUE(get && post && unlisted);
  sst::Agent a = scout();
  // Permission goes by id. The third template belongs to the same project but is left out, for the
  // refusal further down.
  a.APITemplates = {get->ID, post->ID};
  ASSERT_TRUE(store.PutAgent(kCtx, a));
  const std::string task = "staff:r1";
  const json::Ordered q = json::Ordered::parse(R"({"q":"red shoes"})");
  // An unusual status for a GET, chosen so that the checks below show status and body being passed
  // through from the server.
  api.fallback(StandinAnswer{.status = 201, .body = "made"});

  auto got = with->APICall(kCtx, task, a.ID, "run-9", "keyword_volume", q);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Status, 201);
  EXPECT_EQ(got->Body, "made");
  // A GET skips the approval step entirely, even though approvals are set to deny.
  EXPECT_TRUE(actions.asked.empty());
  ASSERT_EQ(api.requests().size(), 1u);
  // The blank in the parameter is encoded as a plus sign in the query.
  EXPECT_EQ(api.requests()[0].target, "/v?q=red+shoes");
  EXPECT_EQ(api.requests()[0].header("X-Key"), "s3cr3t-value");

  // A write: denied, nothing goes out; allowed, it is sent.
  auto denied = with->APICall(kCtx, task, a.ID, "run-9", "create_item", q);
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().is(runs::ErrActionDenied));
  // Still the one request of the GET: approval is asked before anything is sent.
  EXPECT_EQ(api.requests().size(), 1u);
  ASSERT_EQ(actions.asked.size(), 1u);
  // The port is whatever follows the last colon of the server's address, and the expected summary
  // needs it.
  const std::string port = api.url().substr(api.url().rfind(':') + 1);
  EXPECT_EQ(actions.asked[0].run_id, "run-9");
  EXPECT_EQ(actions.asked[0].tool, "api_call");
  // The summary holds only method, host and path. The query appears in the detail, where the user
  // sees the full URL.
  EXPECT_EQ(actions.asked[0].summary, "POST 127.0.0.1:" + port + "/v");
  EXPECT_EQ(actions.asked[0].detail, R"({"template":"create_item","method":"POST","url":")" + api.url() +
                                         R"(/v?q=red+shoes","body":{"q":"red shoes"}})");
  actions.allow = true;
  ASSERT_TRUE(with->APICall(kCtx, task, a.ID, "run-9", "create_item", q));
  ASSERT_EQ(api.requests().size(), 2u);
  EXPECT_EQ(api.requests()[1].method, "POST");

  // Without approval cards no write is allowed.
  Options o = with->options();
  o.Actions = nullptr;
  Service bare(std::move(o));
  auto none = bare.APICall(kCtx, task, a.ID, "run-9", "create_item", q);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), std::string(runs::ErrActionDenied.text));

  struct Case {
    std::string task, worker, name;
    std::string want;
  };
  // An unlisted template and one that does not exist get the same answer, so an agent cannot learn
  // which other templates the project has. A task or worker that does not resolve to a staff agent
  // is refused before the template is looked up.
  const Case cases[] = {
      {task, a.ID, "unlisted", std::string(errNoTemplate.text)},
      {task, a.ID, "nosuch", std::string(errNoTemplate.text)},
      {"role:1", a.ID, "keyword_volume", std::string(errNotStaff.text)},
      {task, "", "keyword_volume", std::string(errNotStaff.text)},
  };
  for (const auto& c : cases) {
    auto r = with->APICall(kCtx, c.task, c.worker, "run-9", c.name, q);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }

  // The secret gone from the keychain: nothing is sent.
  ASSERT_TRUE(backend->clear(kService, secretID(get->ID)));
  auto missing = with->APICall(kCtx, task, a.ID, "run-9", "keyword_volume", q);
  ASSERT_FALSE(missing);
  // The row still says it has a secret, but building the request needs the value from the
  // keychain, so the call ends before Send.
  EXPECT_TRUE(missing.error().is(apitemplate::ErrSecretMissing));
  EXPECT_EQ(api.requests().size(), 2u);

  // The user's test needs neither a listing nor approval.
  auto tested = with->TestTemplate(kCtx, unlisted->ID, q);
  ASSERT_TRUE(tested) << tested.error().message();
  EXPECT_EQ(api.requests().size(), 3u);
  EXPECT_TRUE(with->TestTemplate(kCtx, "nosuch", q).error().is(sst::ErrNotFound));
}

}  // namespace
}  // namespace morvalix::staff::testing
