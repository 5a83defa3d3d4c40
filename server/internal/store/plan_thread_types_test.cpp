/*
 * Pins the exact JSON of thread messages and plan automation. The message cases build on one fresh
 * message, changed for delivery and for a route that does not parse, and encode turns each record
 * into text for a whole-string comparison.
 */
#include "server/internal/store/plan_thread_types.h"

#include <gtest/gtest.h>

namespace morvalix::store {
namespace {

// Uses a new writer per call; the type of v picks the write_json overload.
template <class T>
std::string encode(const T& v) {
  json::Writer w;
  write_json(w, v);
  return w.take();
}

TEST(PlanThreadTypesTest, MessageGolden) {
  struct Case {
    std::string name;
    PlanMessage m;
    std::string want;
  };
  PlanMessage fresh;
  fresh.id = 7;
  fresh.plan_id = "plan1";
  fresh.to = "lead";
  fresh.text = "a <b> & c";
  fresh.created_at = *timefmt::parse_rfc3339("2026-01-02T03:04:05.5Z");
  fresh.status = "queued";

  // Sets the optional members that the fresh message leaves null, so the two cases cover both
  // branches of each.
  PlanMessage delivered = fresh;
  delivered.status = "delivered";
  delivered.delivered_run_id = "run-1";
  delivered.delivered_at = *timefmt::parse_rfc3339("2026-01-02T03:04:06Z");
  // The expected text drops the spaces but keeps 1.50 and the order of b before a, so compacting
  // must not reformat numbers or sort keys.
  delivered.route = RawJSON{R"({ "b": 1.50, "a": [1, 2] })"};
  delivered.attachments = {{"a1", "x.png", "image/png", 10, "image"}};

  PlanMessage broken_route = fresh;
  // This text is present but not valid JSON; the message must still come out whole, with a null
  // route.
  broken_route.route = RawJSON{"{"};

  const std::vector<Case> cases = {
      {"fresh message", fresh,
       R"({"id":7,"plan_id":"plan1","to_target":"lead","text":"a \u003cb\u003e \u0026 c",)"
       R"("created_at":"2026-01-02T03:04:05.5Z","status":"queued","delivered_run_id":null,)"
       R"("delivered_at":null,"route":null,"attachments":[]})"},
      {"delivered message", delivered,
       R"({"id":7,"plan_id":"plan1","to_target":"lead","text":"a \u003cb\u003e \u0026 c",)"
       R"("created_at":"2026-01-02T03:04:05.5Z","status":"delivered","delivered_run_id":"run-1",)"
       R"("delivered_at":"2026-01-02T03:04:06Z","route":{"b":1.50,"a":[1,2]},)"
       R"("attachments":[{"id":"a1","name":"x.png","mime":"image/png","size":10,"kind":"image"}]})"},
      {"route that does not parse", broken_route,
       R"({"id":7,"plan_id":"plan1","to_target":"lead","text":"a \u003cb\u003e \u0026 c",)"
       R"("created_at":"2026-01-02T03:04:05.5Z","status":"queued","delivered_run_id":null,)"
       R"("delivered_at":null,"route":null,"attachments":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.m), c.want);
  }
}

TEST(PlanThreadTypesTest, AutomationGolden) {
  // The values are positional: the two effective switches, the two inherited ones, then the two
  // overrides.
  EXPECT_EQ(encode(PlanAutomation{true, false, true, true, std::nullopt, std::nullopt}),
            R"({"auto_relay":true,"auto_approve":false,"auto_relay_inherited":true,"auto_approve_inherited":true,)"
            R"("auto_relay_override":null,"auto_approve_override":null})");
  // The relay override of false must come out as false, since null would read as inherit.
  EXPECT_EQ(encode(PlanAutomation{false, true, false, true, false, std::nullopt}),
            R"({"auto_relay":false,"auto_approve":true,"auto_relay_inherited":false,"auto_approve_inherited":true,)"
            R"("auto_relay_override":false,"auto_approve_override":null})");
}

}  // namespace
}  // namespace morvalix::store
