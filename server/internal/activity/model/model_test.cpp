/*
 * Pins the feed's JSON byte for byte by writing hand-built lists and comparing the whole text, so
 * a change in member order, escaping or null handling shows up at once.
 */
#include "server/internal/activity/model/model.h"

#include <gtest/gtest.h>

namespace morvalix::activity::model {
namespace {

TEST(ActivityModel, ItemBytesKeepMemberOrderSortedDetailAndNullProgress) {
  auto t0 = timefmt::parse_rfc3339("2026-12-17T10:00:00.5Z");
  auto t1 = timefmt::parse_rfc3339("2026-12-17T10:01:00Z");
  ASSERT_TRUE(t0 && t1);
  List l;
  // The detail keys are given out of order and the title has angle brackets: the text must put
  // decision before stage and write the brackets as unicode escapes.
  Item a{"team", "p1", "Ship <it>", "run", json::Value{{"stage", "working"}, {"decision", "scope"}},
         Progress{1, 3}, "t1", *t0, *t1};
  // A default json::Value is not an object, so it must come out as {}, and the missing progress as
  // null.
  Item b{"job", "j1", "", "done", json::Value(), std::nullopt, "t1", *t0, *t0};
  l.Items = {a, b};
  l.ProjectCount = 2;
  json::Writer w;
  write_json(w, l);
  EXPECT_EQ(w.str(),
            R"({"items":[{"kind":"team","ref":"p1","title":"Ship \u003cit\u003e","status":"run",)"
            R"("detail":{"decision":"scope","stage":"working"},"progress":{"done":1,"total":3},"thread_id":"t1",)"
            R"("started_at":"2026-12-17T10:00:00.5Z","updated_at":"2026-12-17T10:01:00Z"},)"
            R"({"kind":"job","ref":"j1","title":"","status":"done","detail":{},"progress":null,"thread_id":"t1",)"
            R"("started_at":"2026-12-17T10:00:00.5Z","updated_at":"2026-12-17T10:00:00.5Z"}],"project_count":2})");
}

TEST(ActivityModel, EmptyListHasAnEmptyArray) {
  json::Writer w;
  write_json(w, List{});
  EXPECT_EQ(w.str(), R"({"items":[],"project_count":0})");
}

}  // namespace
}  // namespace morvalix::activity::model
