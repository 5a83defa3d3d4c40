#include "server/internal/mcp/uitools/uitools.h"

#include <gtest/gtest.h>

#include "server/internal/uicmd/uicmd.h"

namespace morvalix::mcp::uitools {
namespace {

using Value = json::Value;

struct FakeUI : tool::UICommands {
  std::vector<uicmd::OpenInput> opened;
  std::vector<uicmd::RunInput> ran;
  std::optional<Error> err;
  morvalix::Result<void> Open(const Context&, const uicmd::Owner&, const uicmd::OpenInput& in) override {
    opened.push_back(in);
    if (err) return fail(*err);
    return {};
  }
  morvalix::Result<uicmd::Started> Run(const Context&, const uicmd::Owner& o, const uicmd::RunInput& in) override {
    EXPECT_EQ(o.RunID, "r1");
    ran.push_back(in);
    if (err) return fail(*err);
    return uicmd::Started{"REQ", "started"};
  }
  morvalix::Result<uicmd::Snapshot> Read(const Context&, const uicmd::Owner&, const uicmd::ReadInput& in) override {
    if (in.request_id != "REQ") return fail(Error(uicmd::ErrNotFound));
    return uicmd::Snapshot{"exited", 0, "hi\n"};
  }
};

contract::Provider provider(std::string id, bool logged_in) {
  contract::Provider p;
  p.id = std::move(id);
  p.binary_path = "/usr/bin/" + p.id;
  p.auth = logged_in ? R"({"logged_in":true})" : R"({"logged_in":false})";
  p.models = R"([{"id":"opus","is_default":true,"efforts":[{"id":"high"}]},{"id":"sonnet","efforts":[]}])";
  return p;
}

struct FakeActions : tool::Actions, ProviderCatalog, ValueActions {
  std::vector<std::pair<std::string, Value>> cards;  // summary, detail
  bool allow = true;
  runs::approval::Values values;
  std::vector<contract::Provider> providers{provider("claude", true), provider("codex", false)};
  morvalix::Result<void> RequestAction(const Context&, const std::string&, const std::string& tool,
                                       const std::string& summary, const json::Ordered& detail) override {
    EXPECT_EQ(tool, "terminal_run");
    cards.emplace_back(summary, Value(detail));
    if (!allow) return fail(Error(runs::ErrActionDenied));
    return {};
  }
  std::vector<contract::Provider> Providers() override { return providers; }
  morvalix::Result<runs::approval::Values> RequestActionWithValues(const Context&, const std::string&,
                                                                   const runs::Action& a) override {
    cards.emplace_back(a.Summary, Value(a.Detail));
    if (!allow) return fail(Error(runs::ErrActionDenied));
    return values;
  }
};

class UITools : public ::testing::Test {
 protected:
  void SetUp() override {
    call.Scope.RunID = "r1";
    call.Scope.ThreadID = "c1";
    call.Scope.ProjectID = "p1";
    call.UI = ui;
    call.Actions = actions;
  }
  // The answer's JSON and whether it was an error result.
  std::pair<Value, bool> call_tool(const tool::Definition& d, const Value& args) {
    auto r = d.Handle(Context(), call, args.dump());
    EXPECT_TRUE(r.has_value()) << d.Name << ": the UI tools answer every failure as a result";
    if (!r) return {nullptr, true};
    return {Value::parse(r->Content.at(0).Text), r->IsError};
  }
  static std::pair<Value, bool> code(const std::string& c) { return {Value{{"code", c}}, true}; }

  std::shared_ptr<FakeUI> ui = std::make_shared<FakeUI>();
  std::shared_ptr<FakeActions> actions = std::make_shared<FakeActions>();
  tool::Call call;
};

TEST_F(UITools, AppOpenAsksForTheScreenWithoutACard) {
  EXPECT_EQ(call_tool(uitools::Open(), {{"screen", "settings"}}), std::pair(Value::parse(R"({"status":"requested"})"), false));
  ASSERT_EQ(ui->opened.size(), 1u);
  EXPECT_EQ(ui->opened[0].screen, "settings");
  EXPECT_EQ(call_tool(uitools::Open(), {{"screen", "Settings"}}), code("ui_invalid"));
  EXPECT_EQ(call_tool(uitools::Open(), {{"screen", "db"}, {"target", std::string(257, 'x')}}), code("ui_invalid"));
  EXPECT_EQ(call_tool(uitools::Open(), {{"screen", "db"}, {"target", std::string(256, 'x')}}).second, false);
  ui->err = Error("events: database is locked");
  EXPECT_EQ(call_tool(uitools::Open(), {{"screen", "db"}}), code("terminal_unavailable"));
  call.UI = nullptr;
  EXPECT_EQ(call_tool(uitools::Open(), {{"screen", "db"}}), code("terminal_unavailable"));
  EXPECT_TRUE(actions->cards.empty());
}

TEST_F(UITools, TerminalReadChecksItsArguments) {
  EXPECT_EQ(call_tool(uitools::Read(), {{"request_id", "REQ"}, {"wait_seconds", 5}}),
            std::pair(Value::parse(R"({"status":"exited","exit_code":0,"tail":"hi\n"})"), false));
  EXPECT_EQ(call_tool(uitools::Read(), {{"request_id", "REQ"}, {"wait_seconds", 121}}), code("ui_invalid"));
  EXPECT_EQ(call_tool(uitools::Read(), {{"request_id", "REQ"}, {"wait_seconds", -1}}), code("ui_invalid"));
  EXPECT_EQ(call_tool(uitools::Read(), {{"request_id", ""}}), code("ui_invalid"));
  EXPECT_EQ(call_tool(uitools::Read(), {{"request_id", "other"}}), code("terminal_request_not_found"));
}

TEST_F(UITools, AShellCommandRunsOnlyAfterItsCard) {
  auto ran = call_tool(uitools::Run(), {{"command", "echo hi"}, {"cwd", "sub"}});
  EXPECT_EQ(ran, std::pair(Value::parse(R"({"request_id":"REQ","status":"started"})"), false));
  ASSERT_EQ(actions->cards.size(), 1u);
  EXPECT_EQ(actions->cards[0].first, "echo hi");
  EXPECT_EQ(actions->cards[0].second,
            Value::parse(R"({"kind":"terminal.run","command":"echo hi","name":"","cwd":"sub"})"));
  ASSERT_EQ(ui->ran.size(), 1u);

  actions->allow = false;
  EXPECT_EQ(call_tool(uitools::Run(), {{"command", "rm -rf x"}}), code("action_denied"));
  EXPECT_EQ(ui->ran.size(), 1u) << "a denied card starts nothing";

  for (const Value& bad : {Value{{"command", std::string(16385, 'x')}}, Value{{"command", std::string("a\0b", 3)}},
                           Value{{"command", "ls"}, {"prompt", "go"}}, Value{{"command", "  "}}}) {
    EXPECT_EQ(call_tool(uitools::Run(), bad), code("ui_invalid"));
  }
  call.Scope.RunID.clear();
  actions->cards.clear();
  EXPECT_EQ(call_tool(uitools::Run(), {{"command", "ls"}}), code("action_denied"));
  EXPECT_TRUE(actions->cards.empty());

  call.Scope.RunID = "r1";
  actions->allow = true;
  ui->err = Error(uicmd::ErrBusy);
  EXPECT_EQ(call_tool(uitools::Run(), {{"command", "ls"}}), code("ui_busy"));
}

TEST_F(UITools, AnAgentTerminalIsCheckedBeforeItsCardAndTakesTheCardsChoice) {
  auto [refused, is_error] = call_tool(uitools::Run(), {{"provider", "codex"}, {"prompt", "fix it"}});
  EXPECT_TRUE(is_error);
  EXPECT_EQ(refused.at("code"), "provider_unavailable");
  ASSERT_EQ(refused.at("available").size(), 1u);
  EXPECT_EQ(refused.at("available").at(0).at("id"), "claude");
  EXPECT_EQ(call_tool(uitools::Run(), {{"provider", "claude"}, {"effort", "max"}}).first.at("code"), "effort_invalid");
  EXPECT_TRUE(actions->cards.empty()) << "no card for a target that cannot run";

  // The user picks another model of claude on the card.
  actions->values = {{"model", "sonnet"}};
  auto ok = call_tool(uitools::Run(), {{"provider", "claude"}, {"prompt", "fix it"}});
  EXPECT_FALSE(ok.second) << ok.first.dump();
  ASSERT_EQ(actions->cards.size(), 1u);
  EXPECT_EQ(actions->cards[0].first, "fix it");
  EXPECT_EQ(actions->cards[0].second.at("kind"), "terminal.agent");
  ASSERT_EQ(ui->ran.size(), 1u);
  EXPECT_EQ(ui->ran[0].provider, "claude");
  EXPECT_EQ(ui->ran[0].model, "sonnet");
  EXPECT_EQ(ui->ran[0].prompt, "fix it");

  actions->values = {{"prompt", "something else"}};
  EXPECT_EQ(call_tool(uitools::Run(), {{"provider", "claude"}, {"prompt", "fix it"}}), code("action_values_invalid"));
  EXPECT_EQ(ui->ran.size(), 1u);
}

TEST(UICode, EveryRelayErrorKeepsItsCode) {
  struct Case {
    Error err;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{Error(uicmd::ErrInvalid), "ui_invalid"},
                                         {Error(uicmd::ErrUnavailable), "terminal_unavailable"},
                                         {Error(uicmd::ErrNotFound), "terminal_request_not_found"},
                                         {Error(uicmd::ErrBusy), "ui_busy"},
                                         {Error(uicmd::ErrStart), "terminal_start_failed"},
                                         {Error(uicmd::ErrConflict), "ui_conflict"},
                                         {Error(ErrDeadlineExceeded), "terminal_unavailable"},
                                         {Error(runs::ErrActionDenied).wrap("x"), "terminal_unavailable"},
                                         {Error("action_denied"), "action_denied"},
                                         {Error("projects: disk I/O error"), "terminal_unavailable"}}) {
    EXPECT_EQ(code(c.err), c.want) << c.err.message();
  }
}

}  // namespace
}  // namespace morvalix::mcp::uitools
