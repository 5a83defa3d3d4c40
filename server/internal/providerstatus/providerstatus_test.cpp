/*
 * Pins down which run events set, keep or clear a provider's remembered failure, and how that
 * failure reaches the JSON provider list. The tracker tests feed envelopes to Observe and read the
 * result back with Status. The catalog test sends events in through one Catalog and reads them out
 * through a second one behind an HTTP route, with the tracker as the state the two share. The last
 * test calls EncodeProviders directly to check the exact text.
 */
#include "server/internal/providerstatus/providerstatus.h"

#include <gtest/gtest.h>

#include "server/internal/httpapi/reply/reply.h"
#include "tests/support/recording_writer.h"

namespace morvalix::providerstatus {
namespace {

contract::Envelope ended(std::string type, std::string payload = "{}",
                         std::string at = "2026-12-17T10:00:00.120Z") {
  contract::Envelope e;
  e.type = std::move(type);
  e.payload = std::move(payload);
  e.occurred_at = std::move(at);
  return e;
}

std::string failed_payload(const std::string& code, const std::string& detail) {
  nlohmann::json j{{"code", code}, {"detail", detail}, {"retryable", false}};
  return j.dump();
}

TEST(ProviderStatusTracker, KeepsTheLastProviderFailureUntilARunCompletes) {
  auto t = New();
  // All steps run against one tracker, so each expectation rests on what the earlier steps left
  // behind; reordering them changes the results.
  struct Step {
    std::string name;
    std::string provider;
    contract::Envelope env;
    std::optional<Status> codex;  // codex's status after the step
  };
  const Status quota{"quota_exceeded", "2026-12-17T10:00:00.120Z", "limit hit"};
  const Status auth{"auth_required", "2026-12-17T11:00:00Z", ""};
  // After the quota failure, seven steps must leave it untouched, then a newer failure replaces it
  // and a completed run clears it.
  const Step steps[] = {
      {"quota failure", "codex", ended("run.failed", failed_payload("quota_exceeded", "limit hit")), quota},
      {"another provider completes", "claude", ended("run.completed"), quota},
      {"cancelled", "codex", ended("run.cancelled"), quota},
      {"interrupted", "codex", ended("run.interrupted"), quota},
      {"untracked code", "codex", ended("run.failed", failed_payload("runner_unavailable", "x")), quota},
      {"payload not an object", "codex", ended("run.failed", "[1]"), quota},
      {"code not a string", "codex", ended("run.failed", R"({"code":1})"), quota},
      {"empty provider", "", ended("run.failed", failed_payload("auth_required", "")), quota},
      {"sign-in failure replaces it", "codex",
       ended("run.failed", R"({"code":"auth_required"})", "2026-12-17T11:00:00Z"), auth},
      {"completed run clears it", "codex", ended("run.completed"), std::nullopt},
  };
  for (const auto& s : steps) {
    t->Observe(s.provider, s.env);
    auto [st, ok] = t->Status("codex");
    EXPECT_EQ(ok, s.codex.has_value()) << s.name;
    if (s.codex) {
      EXPECT_EQ(st, *s.codex) << s.name;
    }
  }
  EXPECT_FALSE(t->Status("claude").second);
}

TEST(ProviderStatusTracker, ClipsTheDetailToThreeHundredCodePoints) {
  struct Case {
    std::string name;
    std::string detail;
    std::string want;
  };
  std::string turkish;
  for (int i = 0; i < 300; ++i) turkish += "ş";
  // The limit counts code points, not bytes: 300 two-byte letters take 600 bytes and stay whole,
  // and a 301st is dropped. The stray byte ff turns into the three bytes of U+FFFD. Splitting the
  // literal before b keeps it from being read as another hex digit of the escape.
  const Case cases[] = {
      {"long ascii", std::string(500, 'a'), std::string(300, 'a')},
      {"multi-byte kept whole", turkish, turkish},
      {"multi-byte cut", turkish + "ğ", turkish},
      {"invalid bytes", "a\xff" "b", "a\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) {
    Tracker t;
    contract::Envelope e = ended("run.failed", "{}");
    // Only the code goes through dump, which throws on invalid UTF-8; the closing brace is then
    // taken off and the detail spliced in as text.
    e.payload = nlohmann::json{{"code", "quota_exceeded"}}.dump();
    // The payload text carries the raw bytes, as the runner sent them.
    e.payload.pop_back();
    // Nothing is escaped here, so a case's detail must hold no quote, backslash or control
    // character.
    e.payload += ",\"detail\":\"" + c.detail + "\"}";
    t.Observe("codex", e);
    auto [st, ok] = t.Status("codex");
    ASSERT_TRUE(ok) << c.name;
    EXPECT_EQ(st.Detail, c.want) << c.name;
  }
}

class Source : public CatalogSource {
 public:
  std::vector<contract::Provider> Providers() override { return list; }
  Result<std::vector<contract::Provider>> Refresh(const Context&) override {
    if (refresh_fails) return fail("runner not connected");
    return list;
  }
  std::vector<contract::Provider> list;
  bool refresh_fails = false;
};

contract::Provider provider(std::string id) {
  contract::Provider p;
  p.id = std::move(id);
  return p;
}

// A providers route built the way the thread API's is: the lister's
// statuses are used when it offers them.
template <class Lister>
void providers_route(http::Mux& mux, Lister& lister) {
  mux.handle("GET /v1/providers", [&lister](http::ResponseWriter& w, http::Request&) {
    const ProviderStatuses* statuses = nullptr;
    // The assignment compiles only for a lister derived from ProviderStatuses; for others the
    // pointer stays null and the answer carries no status.
    if constexpr (std::is_base_of_v<ProviderStatuses, Lister>) statuses = &lister;
    auto body = EncodeProviders(lister.Providers(), statuses);
    if (!body) return httpapi::reply::Code(w, 500, "provider_list_failed");
    httpapi::reply::JSONText(w, 200, *body);
  });
}

TEST(ProviderStatusCatalog, ProvidersAnswerCarriesTheStatusOfAFailedProvider) {
  auto source = std::make_shared<Source>();
  source->list = {provider("claude"), provider("codex")};
  auto tracker = New();
  Catalog registry_view(source, tracker);
  Catalog routes_view(source, tracker);
  http::Mux mux;
  providers_route(mux, routes_view);
  auto get = [&] {
    testing::RecordingWriter w;
    auto r = testing::make_request("GET", "/v1/providers");
    mux.serve(w, r);
    EXPECT_EQ(w.status, 200);
    return nlohmann::json::parse(w.body);
  };

  registry_view.Observe("codex", ended("run.failed", failed_payload("quota_exceeded", "")));
  auto body = get();
  ASSERT_EQ(body["providers"].size(), 2u);
  EXPECT_FALSE(body["providers"][0].contains("status"));
  // Parsing sorts the members by name, so "at" comes before "code" here whatever the order sent;
  // the empty detail is left out altogether.
  EXPECT_EQ(body["providers"][1]["status"].dump(), R"({"at":"2026-12-17T10:00:00.120Z","code":"quota_exceeded"})");
  EXPECT_EQ(body["providers"][1]["id"], "codex");

  registry_view.Observe("codex", ended("run.completed"));
  body = get();
  EXPECT_FALSE(body["providers"][1].contains("status"));

  source->refresh_fails = true;
  auto refreshed = routes_view.Refresh(Context::Background());
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "runner not connected");
}

TEST(ProviderStatusCatalog, EncodesStatusMembersInOrderAndSkipsThemWithoutALister) {
  Tracker t;
  t.Observe("codex", ended("run.failed", failed_payload("auth_required", "sign in <again>")));
  auto with = EncodeProviders({provider("codex")}, &t);
  ASSERT_TRUE(with);
  // The raw text is searched because parsing would hide the member order. The two closing braces
  // also pin status as the provider's last member, and the angle brackets must arrive escaped.
  EXPECT_NE(with->find(R"("status":{"code":"auth_required","at":"2026-12-17T10:00:00.120Z",)"
                       R"("detail":"sign in \u003cagain\u003e"}})"),
            std::string::npos)
      << *with;
  auto without = EncodeProviders({provider("codex")}, nullptr);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->find("status"), std::string::npos);
  EXPECT_EQ(*EncodeProviders({}, &t), R"({"providers":[]})");
}

}  // namespace
}  // namespace morvalix::providerstatus
