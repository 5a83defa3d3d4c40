/*
 * Feeds short JSON texts through the project patch, automation and worker decoders and compares
 * the values, error texts and re-encoded output with literals. Most tests walk a table of cases,
 * printing the JSON on a mismatch so the failing row can be found. The quota test needs no JSON
 * and builds its value directly.
 */
#include "server/internal/store/team_types.h"

#include <string>

#include <gtest/gtest.h>

#include "server/internal/store/errors.h"
#include "server/internal/store/settings_types.h"

namespace morvalix::store {
namespace {

json::Ordered parse(const std::string& s) { return json::Ordered::parse(s); }

// A failed decode is recorded with its JSON, and an empty patch is returned, so the caller's
// remaining checks still run and nothing dereferences a missing value.
ProjectPatch patch(const std::string& s) {
  auto p = DecodeProjectPatch(parse(s));
  EXPECT_TRUE(p) << s;
  return p ? *p : ProjectPatch{};
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The length limit counts characters, not bytes: 500 two-byte "ç" pass although they take 1000
// bytes, while 501 "a" fail. Blank, null and absent commands all end as no value without an error.
TEST(ProjectPatch, CommandChecks) {
  struct Case {
    std::string json;
    std::optional<std::string> gate;
    std::string err;  // "" = no error
  };
  const Case cases[] = {
      {R"({"gate_command":")" + repeat("ç", 500) + R"("})", repeat("ç", 500), ""},
      {R"({"gate_command":")" + repeat("a", 501) + R"("})", std::nullopt, "invalid project command"},
      {R"({"gate_command":"  make test  "})", "make test", ""},
      {R"({"gate_command":"    "})", std::nullopt, ""},
      {R"({"gate_command":null})", std::nullopt, ""},
      {R"({})", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto [cmds, err] = patch(c.json).Commands();
    EXPECT_EQ(cmds.gate_command, c.gate) << c.json;
    EXPECT_EQ(err ? err->message() : "", c.err) << c.json;
  }
}

// Minutes from 1 to 180 are accepted, both ends included. Unlike gate_command, these keys reject
// null instead of reading it as "not set". Two bad keys in one patch give two messages joined by a
// line feed.
TEST(ProjectPatch, TimeoutBaselineAndAutomation) {
  struct Case {
    std::string json;
    std::string err;
  };
  const Case cases[] = {
      {R"({"check_timeout_minutes":0})", "invalid check timeout minutes"},
      {R"({"check_timeout_minutes":181})", "invalid check timeout minutes"},
      {R"({"check_timeout_minutes":null})", "invalid check timeout minutes"},
      {R"({"check_timeout_minutes":1})", ""},
      {R"({"check_timeout_minutes":180})", ""},
      {R"({"baseline_mode":null})", "invalid baseline mode"},
      {R"({"baseline_mode":"assume"})", ""},
      {R"({"auto_relay":null})", "invalid automation boolean"},
      {R"({"auto_approve":true})", ""},
      {R"({"baseline_mode":"x","check_timeout_minutes":0})", "invalid baseline mode\ninvalid check timeout minutes"},
  };
  for (const auto& c : cases) {
    auto [cmds, err] = patch(c.json).Commands();
    EXPECT_EQ(err ? err->message() : "", c.err) << c.json;
  }
  // An absent key must stay distinguishable from false: auto_relay was not sent, so it has no
  // value.
  auto p = patch(R"({"check_timeout_minutes":180,"auto_approve":true})");
  EXPECT_EQ(*p.CheckTimeout(), 180);
  EXPECT_EQ(p.Automation().first.auto_approve, true);
  EXPECT_FALSE(p.Automation().first.auto_relay.has_value());
}

// Here null is legal and clears the value, whereas the project patch above rejects a null
// auto_relay. An explicit false is kept as a value of its own.
TEST(AutomationPatch, NullReturnsToInheriting) {
  AutomationPatch a{parse("null"), parse("false")};
  auto [values, err] = a.Values();
  EXPECT_FALSE(err);
  EXPECT_FALSE(values.auto_relay.has_value());
  EXPECT_EQ(values.auto_approve, false);
  // Neither the text "yes" nor the number 1 is coerced to a boolean.
  AutomationPatch bad{parse("\"yes\""), parse("1")};
  auto [v2, err2] = bad.Values();
  ASSERT_TRUE(err2);
  EXPECT_NE(err2->message().find('\n'), std::string::npos);  // both failures, relay first
}

// Windows b and c tie at 0.9, and b wins with second 2; the 0.5 window resets sooner but is not
// the fullest. Without windows there is no reset time.
TEST(ProviderQuota, ResetAtOfTheFullestWindow) {
  auto t = [](int s) { return timefmt::Time(std::chrono::seconds(s)); };
  ProviderQuota q{"codex", {}, {}, {{"a", 0.5, t(1), {}}, {"b", 0.9, t(2), {}}, {"c", 0.9, t(3), {}}}, {}};
  EXPECT_EQ(q.ResetAt(), t(2));
  EXPECT_FALSE(ProviderQuota{}.ResetAt().has_value());
}

// Keys left out of the JSON are filled in from the role while decoding.
TEST(Worker, RoleDefaultsAndLanes) {
  auto qa = DecodeWorker(parse(R"({"id":"w3","role":"qa","provider":"codex"})"));
  ASSERT_TRUE(qa);
  EXPECT_EQ(qa->model, "gpt-5.6-terra");
  EXPECT_EQ(qa->effort, "high");
  EXPECT_EQ(qa->permission, "full");
  EXPECT_EQ(qa->tools->builtin, (std::vector<std::string>{"repo_read", "edit", "bash", "browser"}));
  EXPECT_TRUE(qa->tools->mcp.all);
  EXPECT_EQ(*qa->handoff_to, (std::vector<std::string>{"lead", "developer"}));

  struct Case {
    std::string json;
    std::int64_t lanes;
    bool can_work;
  };
  // A lead stays at one lane even with copies 5. Lanes and work are separate questions: a QA with
  // 3 copies has 3 lanes and still cannot work.
  const Case cases[] = {
      {R"({"role":"custom"})", 1, true},
      {R"({"role":"developer","copies":10})", 10, true},
      {R"({"role":"lead","copies":5})", 1, false},
      {R"({"role":"qa","copies":3})", 3, false},
  };
  for (const auto& c : cases) {
    auto w = DecodeWorker(parse(c.json));
    ASSERT_TRUE(w) << c.json;
    EXPECT_EQ(w->LaneLimit(), c.lanes) << c.json;
    EXPECT_EQ(w->CanWork(), c.can_work) << c.json;
  }
  EXPECT_EQ(DecodeWorker(parse(R"({"role":"custom"})"))->copies, 1);
  // An explicit empty hand-off list stays empty.
  EXPECT_TRUE(DecodeWorker(parse(R"({"role":"lead","handoff_to":[]})"))->handoff_to->empty());
  // A malformed tools entry fails the whole decode rather than falling back to the role's tools.
  EXPECT_FALSE(DecodeWorker(parse(R"({"role":"lead","tools":{"mcp":3}})")));
}

// The comparison is on exact text, so key order matters. The input has no handoff_to, yet the
// output begins with the developer's default list. The empty model and effort were given
// explicitly and stay empty, and the unset copies are not written.
TEST(Worker, EncodesInDeclaredOrder) {
  auto w = DecodeWorker(parse(
      R"({"id":"w2","role":"developer","name":"D","color":"green","glyph":1,"specialty":"general","write_scope":[],)"
      R"("provider":"codex","model":"","effort":"","instructions":"x","instructions_version":1,"permission":"full",)"
      R"("tools":{"builtin":["repo_read"],"mcp":"all","skills":["a"]}})"));
  ASSERT_TRUE(w);
  json::Writer out;
  EncodeWorker(out, *w);
  EXPECT_EQ(out.str(),
            R"({"handoff_to":["qa","lead","analyst"],"id":"w2","role":"developer","name":"D","color":"green","glyph":1,)"
            R"("specialty":"general","write_scope":[],"provider":"codex","model":"","effort":"","instructions":"x",)"
            R"("instructions_version":1,"permission":"full","tools":{"builtin":["repo_read"],"mcp":"all","skills":["a"]}})");
}

}  // namespace
}  // namespace morvalix::store
