#include "server/internal/httpapi/memoryapi/memoryapi.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::memoryapi {
namespace {

class FakeHistory final : public HistoryStore {
 public:
  Result<std::vector<store::HistoryHit>> SearchHistory(const Context&, const std::string& project,
                                                       const std::string& query) override {
    calls.push_back({"runs", project, query});
    if (error) return fail(*error);
    return hits;
  }
  Result<std::vector<store::HistoryHit>> SearchHistoryIncludingTeams(const Context&, const std::string& project,
                                                                     const std::string& query) override {
    calls.push_back({"teams", project, query});
    if (error) return fail(*error);
    return hits;
  }
  struct Call {
    std::string which, project, query;
  };
  std::vector<Call> calls;
  std::vector<store::HistoryHit> hits;
  std::optional<Error> error;
};

TEST(HistorySearch, QueryChoosesTheSearchAndTheAnswerNeverHoldsNull) {
  auto history = std::make_shared<FakeHistory>();
  http::Mux mux;
  Routes(mux, Deps{history});
  auto call = [&](const std::string& target) {
    morvalix::testing::RecordingWriter w;
    auto r = morvalix::testing::make_request("GET", target);
    mux.serve(w, r);
    return w;
  };

  struct Case {
    std::string target;
    int status;
    std::string which, project, query;
  };
  const std::vector<Case> cases = {
      {"/v1/history/search?project_id=p1&q=%20deploy%20script%0A", 200, "runs", "p1", "deploy script"},
      {"/v1/history/search?project_id=p1&q=x&include_teams=true", 200, "teams", "p1", "x"},
      {"/v1/history/search?project_id=p1&include_teams=1", 200, "runs", "p1", ""},
      {"/v1/history/search?project_id=p1&q=%22NEAR(a%20b)%22%20*", 200, "runs", "p1", "\"NEAR(a b)\" *"},
      {"/v1/history/search?q=deploy", 400, "", "", ""},
      {"/v1/history/search?project_id=&q=deploy", 400, "", "", ""},
  };
  for (const auto& c : cases) {
    history->calls.clear();
    auto w = call(c.target);
    EXPECT_EQ(w.status, c.status) << c.target;
    if (c.status != 200) {
      EXPECT_EQ(w.body, "{\"code\":\"invalid_request\"}\n") << c.target;
      EXPECT_TRUE(history->calls.empty()) << c.target;
      continue;
    }
    EXPECT_EQ(w.body, "{\"results\":[]}\n") << c.target;
    ASSERT_EQ(history->calls.size(), 1u) << c.target;
    EXPECT_EQ(history->calls[0].which, c.which) << c.target;
    EXPECT_EQ(history->calls[0].project, c.project) << c.target;
    EXPECT_EQ(history->calls[0].query, c.query) << c.target;
  }

  history->hits = {{"r1", "t1", "Deploy", "the [deploy] script", timefmt::parse_rfc3339("2026-12-01T10:00:00Z").value()}};
  auto found = call("/v1/history/search?project_id=p1&q=deploy");
  EXPECT_EQ(found.body,
            R"({"results":[{"run_id":"r1","thread_id":"t1","title":"Deploy","snippet":"the [deploy] script",)"
            R"("created_at":"2026-12-01T10:00:00Z"}]})"
            "\n");

  history->error = Error("database disk image is malformed");
  EXPECT_EQ(call("/v1/history/search?project_id=p1&q=deploy").status, 500);
}

}  // namespace
}  // namespace morvalix::httpapi::memoryapi
