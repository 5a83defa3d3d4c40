#include "common/contract/commands.h"

#include <gtest/gtest.h>

#include "common/contract/delivery.h"
#include "common/contract/frames.h"

namespace morvalix::contract {
namespace {

// What the runner's receipt would be before execution: "invalid" when the
// delivery cannot be read or fails its check, else "ok" (execution may still
// say "unknown_run").
std::string receipt(std::string_view text) {
  ServerMessage m = read_server_message(text);
  if (m.kind != ServerMessage::Kind::delivery) return "not a delivery";
  if (!m.command || !receipt_valid(*m.command)) return "invalid";
  return "ok";
}

TEST(Commands, ReceiptChecks) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"({"cid":"c","kind":"run.cancel","run_id":"r1","extra":true})", "ok"},
      {R"({"cid":"c","kind":"run.cancel","run_id":""})", "invalid"},
      {R"({"cid":"c","kind":"run.cancel"})", "invalid"},
      {R"({"cid":"c","kind":"providers.refresh","anything":[1]})", "ok"},
      {R"({"cid":"c","kind":"permission.respond","run_id":"r","request_id":"q","decision":"allow"})", "ok"},
      {R"({"cid":"c","kind":"permission.respond","run_id":"r","request_id":"q","decision":"Allow"})", "invalid"},
      {R"({"cid":"c","kind":"permission.respond","run_id":"r","request_id":"q","decision":"maybe"})", "invalid"},
      {R"({"cid":"c","kind":"permission.respond","run_id":"r","decision":"deny"})", "invalid"},
      {R"({"cid":"c","kind":"permission.respond","run_id":"r","request_id":"","decision":"deny"})", "invalid"},
      {R"({"cid":"c","kind":"team.suggest","task_id":"t","provider":"p","model":"m","effort":"ultra","input":{}})", "invalid"},
      {R"({"cid":"c","kind":"team.suggest","task_id":"t","provider":"p","model":"m","effort":"","input":null})", "ok"},
      {R"({"cid":"c","kind":"team.suggest","task_id":"t","provider":"p","model":"","effort":"","input":{}})", "invalid"},
      {R"({"cid":"c","kind":"team.suggest","task_id":"t","provider":"p","model":"m","effort":""})", "invalid"},
      {R"({"cid":"c","kind":"agent.brief","task_id":"t","provider":"p","transcript":[]})", "ok"},
      {R"({"cid":"c","kind":"agent.brief","task_id":"t","provider":"","transcript":[]})", "invalid"},
      {R"({"cid":"c","kind":"agent.brief","task_id":"t","provider":"p"})", "invalid"},
      {R"({"cid":"c","kind":"agent.brief","task_id":"t","provider":"p","transcript":[{"message_id":"m","role":"system","text":"x"}]})", "invalid"},
      {R"({"cid":"c","kind":"verify.run","task_id":"t","cwd":"/w","command":"make","timeout_s":10800})", "ok"},
      {R"({"cid":"c","kind":"verify.run","task_id":"t","cwd":"/w","command":"make","timeout_s":0})", "invalid"},
      {R"({"cid":"c","kind":"verify.run","task_id":"t","cwd":"/w","command":"make","timeout_s":10801})", "invalid"},
      {R"({"cid":"c","kind":"verify.run","task_id":"t","cwd":"/w","command":"make","timeout_s":60,"verifier_slots":0})", "invalid"},
      {R"({"cid":"c","kind":"verify.run","task_id":"t","cwd":"/w","command":"make","timeout_s":60,"verifier_slots":5})", "invalid"},
      {R"({"cid":"c","kind":"verify.run","task_id":"t","cwd":"/w","command":"make","timeout_s":60,"verifier_slots":4,"project_id":null,"browser":null})", "ok"},
      {R"({"cid":"c","kind":"verify.run","task_id":"t","cwd":"/w","command":"make","timeout_s":60,"verifier_slots":null})", "invalid"},
      {R"({"cid":"c","kind":"verify.run","task_id":"t","cwd":"/w","command":"make","timeout_s":60.0})", "invalid"},
      {R"({"cid":"c","kind":"verify.run","task_id":"t","cwd":"/w","command":"  ","timeout_s":60})", "ok"},
      {R"({"cid":"c","kind":"memory.suggest","task_id":"t","provider":"p","transcript":""})", "ok"},
      {R"({"cid":"c","kind":"memory.suggest","task_id":"","provider":"p","transcript":""})", "invalid"},
      {R"({"cid":"c","kind":"memory.suggest","task_id":"t","provider":"p"})", "invalid"},
      {R"({"cid":"c","kind":"run.start","run_id":"r","thread_id":"","project_id":"p","provider":"x","text":""})", "invalid"},
      {R"({"cid":"c","kind":"run.launch"})", "invalid"},
      {R"({"cid":"c"})", "invalid"},
      {R"([1,2])", "invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(receipt(c.text), c.want) << c.text;
}

TEST(Commands, KindsKeysAndStatuses) {
  auto m = read_server_message(R"({"cid":"c","kind":"verify.run","task_id":"t9","cwd":"/w","command":"make","timeout_s":60})");
  ASSERT_TRUE(m.command);
  EXPECT_EQ(command_kind(*m.command), "verify.run");
  EXPECT_EQ(run_table_key(*m.command), "verify:t9");
  EXPECT_EQ(std::get<VerifyRun>(*m.command).slots(), 2u);
  EXPECT_EQ(name(Status::unknown_run), "unknown_run");
  EXPECT_EQ(variant_name(Status::unknown_run), "UnknownRun");
  EXPECT_EQ(parse_status("invalid").value(), Status::invalid);
  EXPECT_FALSE(parse_status("Invalid"));
}

TEST(Commands, ServerEncodingsReadBack) {
  std::vector<std::pair<std::string, Command>> cases;
  cases.emplace_back(R"({"kind":"run.cancel","run_id":"r1"})", RunCancel{"", "r1"});
  cases.emplace_back(R"({"kind":"providers.refresh"})", ProvidersRefresh{});
  cases.emplace_back(R"({"kind":"permission.respond","run_id":"r1","request_id":"q<1","decision":"deny"})",
                     PermissionRespond{"", "r1", "q<1", Decision::deny});
  cases.back().first = R"({"kind":"permission.respond","run_id":"r1","request_id":"q\u003c1","decision":"deny"})";
  cases.emplace_back(R"({"cid":"c1","kind":"verify.run","task_id":"t","cwd":"/w","command":"make \u0026\u0026 test","timeout_s":600})",
                     VerifyRun{"c1", {}, 0, {}, "t", "/w", "make && test", 600});
  cases.emplace_back(R"({"kind":"team.suggest","task_id":"t","provider":"p","model":"","effort":"","input":{"evidence":[1.50]}})",
                     TeamSuggest{"", "t", "p", "", "", R"({"evidence":[1.50]})"});
  cases.emplace_back(
      R"({"kind":"agent.brief","task_id":"pl","provider":"claude","transcript":[{"message_id":"r:user","role":"user","text":"do"}]})",
      AgentBrief{"", "pl", "claude", "", {TranscriptMessage{"r:user", Speaker::user, "do"}}});
  for (auto& [want, cmd] : cases) {
    auto text = encode_command(cmd);
    ASSERT_TRUE(text) << want;
    EXPECT_EQ(*text, want);
    auto back = read_server_message(*encode_delivery(*text, "0123456789abcdef0123456789abcdef"));
    ASSERT_TRUE(back.command) << want << ": " << back.error.message();
    EXPECT_EQ(command_kind(*back.command), command_kind(cmd));
    EXPECT_EQ(back.receipt_id, "0123456789abcdef0123456789abcdef");
  }
}

}  // namespace
}  // namespace morvalix::contract

namespace morvalix::contract {
namespace {

TEST(Commands, ReceiptEffects) {
  struct Case {
    std::string kind, status;
    ReceiptEffect want;
  };
  const Case cases[] = {
      {"team.suggest", "invalid", ReceiptEffect::fail_team_suggestion},
      {"team.suggest", "unknown_run", ReceiptEffect::fail_team_suggestion},
      {"team.suggest", "ok", ReceiptEffect::none},
      {"run.cancel", "unknown_run", ReceiptEffect::interrupt_run},
      {"permission.respond", "unknown_run", ReceiptEffect::interrupt_run},
      {"run.start", "invalid", ReceiptEffect::fail_run_start},
      {"run.start", "ok", ReceiptEffect::none},
      {"agent.brief", "invalid", ReceiptEffect::none},
      {"verify.run", "invalid", ReceiptEffect::none},
      {"run.cancel", "weird", ReceiptEffect::none},
  };
  for (const auto& c : cases) EXPECT_EQ(receipt_effect(c.kind, c.status), c.want) << c.kind << " " << c.status;
}

}  // namespace
}  // namespace morvalix::contract
