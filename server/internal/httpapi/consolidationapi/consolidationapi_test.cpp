/*
 * Sends requests through a real Mux to a fake store and checks the status and exact body of each
 * reply, for a summary, no summary, and an undo that succeeds, finds nothing or is stale. The fake
 * chooses its answer by project or batch name and records the undo calls, so the ids taken from
 * the path are checked as well.
 */
#include "server/internal/httpapi/consolidationapi/consolidationapi.h"

#include <gtest/gtest.h>

#include "server/internal/store/db/sqlite/pool.h"
#include "tests/support/recording_writer.h"

namespace morvalix::httpapi::consolidationapi {
namespace {

namespace sc = store::consolidation;

class FakeStore final : public Store {
 public:
  Result<std::optional<sc::Summary>> Latest(const Context&, const std::string& project) override {
    if (project == "p1") return std::optional<sc::Summary>(sc::Summary{"b1", 1, 0, 0, 0, false});
    return std::optional<sc::Summary>();
  }
  Result<void> Undo(const Context&, const std::string& project, const std::string& batch) override {
    // Recorded before the outcome is chosen, so failed undos are in the list too.
    undone.push_back(project + "/" + batch);
    // The sentinels are wrapped, so the routes pass only if they match with is() through the
    // wrapping.
    if (batch == "gone") return fail(Error(store::db::sqlite::ErrNoRows).wrap("undo consolidation"));
    if (batch == "moved") return fail(Error(sc::ErrStale).wrap("undo consolidation"));
    return {};
  }
  std::vector<std::string> undone;
};

TEST(ConsolidationRoutes, AnswerTheSummaryAndTheUndo) {
  auto store = std::make_shared<FakeStore>();
  http::Mux mux;
  Routes(mux, store);
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v1/projects/p1/memory-consolidation", 200,
       R"({"id":"b1","merges":1,"archives":0,"supersedes":0,"proposals":0,"undone":false})"
       "\n"},
      {"GET", "/v1/projects/p2/memory-consolidation", 204, ""},
      {"POST", "/v1/projects/p1/memory-consolidation/b1/undo", 204, ""},
      {"POST", "/v1/projects/p1/memory-consolidation/gone/undo", 404, "{\"code\":\"not_found\"}\n"},
      {"POST", "/v1/projects/p1/memory-consolidation/moved/undo", 409,
       "{\"code\":\"memory_consolidation_stale\"}\n"},
  };
  for (const auto& c : cases) {
    morvalix::testing::RecordingWriter w;
    auto r = morvalix::testing::make_request(c.method, c.target);
    mux.serve(w, r);
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
  }
  // One entry for each POST, in the order of the cases; the GET requests add none.
  EXPECT_EQ(store->undone, (std::vector<std::string>{"p1/b1", "p1/gone", "p1/moved"}));
}

}  // namespace
}  // namespace morvalix::httpapi::consolidationapi
