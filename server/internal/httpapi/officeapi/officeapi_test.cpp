/*
 * Tests the office layout routes end to end: requests go through the mux into a real plan store on
 * a test database, and a fake bus records the events. The tests read the stored row with plain
 * SQL, so they see the saved bytes and not the route's rendering of them. They cover a save with
 * its event, bodies that must leave row and bus untouched, and a save whose event fails.
 */
#include "server/internal/httpapi/officeapi/officeapi.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/internal/store/planstore/store.h"
#include "server/internal/store/threadstore/testdb.h"
#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::officeapi {
namespace {

// Fits the plan store to the interface the routes expect. It keeps a reference, so the store must
// outlive it.
class PlanStoreSettings final : public SettingsStore {
 public:
  explicit PlanStoreSettings(store::planstore::Store& s) : s_(s) {}
  Result<store::OfficeSettings> OfficeSettings(const Context& ctx) override { return s_.OfficeSettings(ctx); }
  Result<store::OfficeSettings> PutOfficeSettings(const Context& ctx, const std::string& config) override {
    return s_.PutOfficeSettings(ctx, config);
  }

 private:
  store::planstore::Store& s_;
};

class Events final : public Publisher {
 public:
  Result<contract::Envelope> Append(const contract::Envelope& env) override {
    // A failure returns before recording, so sent holds accepted events only.
    if (fail_with) return fail(*fail_with);
    sent.push_back(env);
    return env;
  }
  std::vector<contract::Envelope> sent;
  std::optional<Error> fail_with;
};

// The two routes over a real database file and a recording event bus.
class OfficeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    Deps d;
    d.Store = std::make_shared<PlanStoreSettings>(settings);
    d.Events = events;
    // A fixed id and time let the test compare the whole envelope exactly.
    d.NewID = [] { return std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ"); };
    d.Now = [] { return std::string("2026-12-17T10:00:00.5Z"); };
    Routes(mux, std::move(d));
  }
  morvalix::testing::RecordingWriter call(const std::string& method, std::string body = "") {
    morvalix::testing::RecordingWriter w;
    auto r = morvalix::testing::make_request(method, "/v1/settings/office", std::move(body));
    mux.serve(w, r);
    return w;
  }
  std::string stored() { return db.text("SELECT value FROM app_settings WHERE key = 'office_layout'"); }

  // The order matters: settings is built on db, and mux, declared last, is destroyed first and
  // drops its handlers while the store they use still exists.
  store::testing::TestDB db;
  store::planstore::Store settings{*db};
  // Shared with the handlers, so a test can read sent or set fail_with after the routes are
  // registered.
  std::shared_ptr<Events> events = std::make_shared<Events>();
  http::Mux mux;
};

TEST_F(OfficeRoutes, SaveKeepsTheLayoutAsSentAndAnnouncesIt) {
  auto before = call("GET");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body, "{\"config\":null}\n");

  auto put = call("PUT", R"({"extra":true,"config":{"version":2, "zoom":1.50,"desks":[{"x":0}]}})");
  ASSERT_EQ(put.status, 200) << put.body;
  // The space before "zoom" and the last zero of 1.50 would be the first things lost if the layout
  // were re-encoded before the save. The reply checked next drops the space but keeps 1.50.
  EXPECT_EQ(stored(), R"({"version":2, "zoom":1.50,"desks":[{"x":0}]})");
  EXPECT_NE(put.body.find(R"({"config":{"version":2,"zoom":1.50,"desks":[{"x":0}]},"updated_at":")"),
            std::string::npos)
      << put.body;
  EXPECT_EQ(call("GET").body, put.body);

  ASSERT_EQ(events->sent.size(), 1u);
  const auto& e = events->sent[0];
  EXPECT_EQ(e.schema_version, 1u);
  EXPECT_EQ(e.event_id, "settings:ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(e.seq, 0u);
  EXPECT_EQ(e.stream_epoch, 0u);
  EXPECT_TRUE(e.run_id.empty() && e.thread_id.empty() && e.project_id.empty());
  EXPECT_EQ(e.occurred_at, "2026-12-17T10:00:00.5Z");
  EXPECT_EQ(e.type, "settings.updated");
  EXPECT_EQ(e.payload, R"({"key":"office_layout"})");

  // Every save announces itself once more.
  ASSERT_EQ(call("PUT", R"({"config":{"version":0}})").status, 200);
  EXPECT_EQ(events->sent.size(), 2u);
}

TEST_F(OfficeRoutes, RefusedBodiesChangeNothing) {
  // The frame around the padding is 20 bytes, so 65536 - 20 = 65516 letters bring the layout to
  // exactly the limit.
  std::string padding(kMaxConfig - std::string(R"({"version":1,"p":""})").size(), 'a');
  const std::string largest = R"({"version":1,"p":")" + padding + R"("})";
  ASSERT_EQ(largest.size(), kMaxConfig);
  // The whole body is 11 bytes longer than the layout, 65547 in all, and is accepted: the limit
  // applies to the config alone.
  ASSERT_EQ(call("PUT", R"({"config":)" + largest + "}").status, 200);
  // The save above sent an event of its own; clearing it and noting the row gives the baseline for
  // the checks after the loop.
  events->sent.clear();
  const std::string kept = stored();

  // One more letter makes 65537 bytes, the smallest size that is refused.
  const std::string one_too_many = R"({"version":1,"p":"a)" + padding + R"("})";
  struct Case {
    std::string name, body;
  };
  const std::vector<Case> cases = {
      {"no version", R"({"config":{"desks":[]}})"},
      {"null version", R"({"config":{"version":null}})"},
      {"fraction", R"({"config":{"version":1.5}})"},
      {"exponent", R"({"config":{"version":1e2}})"},
      {"text version", R"({"config":{"version":"1"}})"},
      {"beyond 64 bits", R"({"config":{"version":9223372036854775808}})"},
      {"array config", R"({"config":[1]})"},
      {"null config", R"({"config":null})"},
      {"no config", R"({"layout":{"version":1}})"},
      {"null body", "null"},
      {"array body", R"([{"config":{"version":1}}])"},
      {"two objects", R"({"config":{"version":1}} {"config":{"version":2}})"},
      {"trailing text", R"({"config":{"version":1}} x)"},
      {"empty body", ""},
      {"not json", "{config"},
      {"config too large", R"({"config":)" + one_too_many + "}"},
  };
  for (const auto& c : cases) {
    auto w = call("PUT", c.body);
    EXPECT_EQ(w.status, 400) << c.name;
    EXPECT_EQ(w.body, "{\"code\":\"invalid_request\"}\n") << c.name;
  }
  EXPECT_EQ(stored(), kept);
  EXPECT_TRUE(events->sent.empty());

  // White space after the one object is fine; a repeated member takes the last.
  EXPECT_EQ(call("PUT", "{\"config\":{\"version\":1}}\n\t ").status, 200);
  EXPECT_EQ(call("PUT", R"({"config":[1],"config":{"version":3}})").status, 200);
  EXPECT_EQ(stored(), R"({"version":3})");
}

TEST_F(OfficeRoutes, FailedAnnouncementLeavesTheLayoutSaved) {
  events->fail_with = Error("append settings:x: disk full");
  auto w = call("PUT", R"({"config":{"version":4}})");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"code\":\"store_unavailable\"}\n");
  // The client got a 500, yet the row has the new layout: the save comes before the event and is
  // not undone.
  EXPECT_EQ(stored(), R"({"version":4})");
}

}  // namespace
}  // namespace morvalix::httpapi::officeapi
