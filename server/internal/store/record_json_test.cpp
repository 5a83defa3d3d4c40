/*
 * Pins the exact JSON text of several store records by building each one in memory and comparing
 * its encoded form with a literal string. Key order, null against omitted members, number form and
 * character escapes are all part of the comparison, so adding or reordering a member in a writer
 * means changing the matching literal here. No database is involved.
 */
#include <gtest/gtest.h>

#include "server/internal/store/settings_types.h"
#include "server/internal/store/team_types.h"
#include "server/internal/store/thread_types.h"

namespace morvalix::store {
namespace {

// The parse result is dereferenced without a check, so the text must be valid RFC 3339.
timefmt::Time at(const char* text) { return *timefmt::parse_rfc3339(text); }

// Overload resolution on T picks the write_json to run, so a record type needs its own overload
// before it can be tested here.
template <class T>
std::string encode(const T& v) {
  json::Writer w;
  write_json(w, v);
  return w.take();
}

TEST(RecordJSONTest, Golden) {
  Project p;
  p.id = "drafts";
  p.name = "Drafts <main>";
  p.position = -1;
  p.created_at = at("2026-01-02T03:04:05.5Z");
  p.kind = "drafts";
  p.gate_command = "make check";
  p.baseline_mode = "run";
  p.check_timeout_minutes = 10;
  p.auto_relay = true;
  EXPECT_EQ(encode(p),
            R"({"id":"drafts","name":"Drafts \u003cmain\u003e","path":"","hue":null,"position":-1,"provider":"",)"
            R"("model":"","effort":"","created_at":"2026-01-02T03:04:05.5Z","kind":"drafts","gate_command":"make check",)"
            R"("setup_command":null,"baseline_mode":"run","check_timeout_minutes":10,"auto_relay":true,)"
            R"("auto_approve":false,"gate_command_off":false,"setup_command_off":false,"brand":false})");

  // The workers and settings held under team come out as top-level members, beside source and
  // hash.
  TeamSnapshot s;
  s.source = "project";
  s.project_id = "p1";
  s.source_version = 3;
  s.team.settings.max_runs_per_plan = 40;
  s.hash = "abc";
  EXPECT_EQ(encode(s),
            R"({"source":"project","project_id":"p1","source_template_id":null,"source_version":3,"workers":[],)"
            R"("settings":{"handoff_limit":0,"fix_rounds":0,"max_runs_per_plan":40,"token_budget_per_plan":null},)"
            R"("hash":"abc"})");

  // An absent project_id is left out altogether, unlike the null members of Project above.
  EXPECT_EQ(encode(RecentFolder{"/src/a", "a", at("2026-01-02T03:04:05Z"), std::nullopt}),
            R"({"path":"/src/a","name":"a","used_at":"2026-01-02T03:04:05Z"})");
  EXPECT_EQ(encode(OfficeSettings{}), R"({"config":null})");
  // Within one record the rule differs by member: status and plan_type vanish when absent, while
  // observed_at stays as null.
  EXPECT_EQ(encode(ProviderQuota{"codex", std::nullopt, std::nullopt, {}, std::nullopt}),
            R"({"provider":"codex","windows":[],"observed_at":null})");
  EXPECT_EQ(encode(ProviderQuota{"claude",
                                 "ok",
                                 "max",
                                 {{"five_hour", 0.25, at("2026-01-02T08:00:00Z"), 300}, {"seven_day", 1, {}, {}}},
                                 at("2026-01-02T03:04:05.5Z")}),
            R"({"provider":"claude","status":"ok","plan_type":"max","windows":[)"
            R"({"id":"five_hour","used_ratio":0.25,"resets_at":"2026-01-02T08:00:00Z","window_minutes":300},)"
            R"({"id":"seven_day","used_ratio":1}],"observed_at":"2026-01-02T03:04:05.5Z"})");
  // The stored text loses its space and has its brackets escaped, yet 1.50 keeps its trailing
  // zero, which a round trip through double would drop.
  EXPECT_EQ(encode(OfficeSettings{R"({"version":1, "zoom":1.50,"tag":"<a>"})", at("2026-01-02T03:04:05Z")}),
            R"({"config":{"version":1,"zoom":1.50,"tag":"\u003ca\u003e"},"updated_at":"2026-01-02T03:04:05Z"})");

  Thread t;
  t.kind = "chat";
  t.id = "t1";
  t.created_at = t.updated_at = at("2026-01-02T03:04:05Z");
  EXPECT_EQ(encode(t),
            R"({"kind":"chat","source_thread_id":null,"agent_threads":[],"id":"t1","project_id":"","provider":"",)"
            R"("model":"","effort":"","access":"","title":"","archived_at":null,"seen_cursor":0,"queue":null,)"
            R"("created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z"})");

  OperationHistory h;
  h.id = "terminal:1";
  h.kind = "terminal";
  h.source_id = "s:1-2";
  h.title = "codex terminal";
  h.outcome = "unknown";
  h.created_at = at("2026-01-02T03:04:05Z");
  EXPECT_EQ(encode(h), R"({"id":"terminal:1","kind":"terminal","source_id":"s:1-2","title":"codex terminal",)"
                       R"("outcome":"unknown","created_at":"2026-01-02T03:04:05Z"})");
}

}  // namespace
}  // namespace morvalix::store
