/*
 * Runs flows of one or a few lines through the run loop against a fake driver, then compares the
 * calls the driver recorded and the report that came back. The fake's screen, capabilities and
 * failures are set before the run, since the run reads them. One test skips the loop and calls a
 * handler directly, to reach a state set up by hand.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/internal/flows/run/run_test_harness.h"
#include "server/internal/flows/run/system/system.h"

namespace morvalix::flows::run {
namespace {

using testing::Call;

TEST(FlowCommands, EachCommandReachesTheDevice) {
  using testing::Element;
  using testing::Screen;
  struct Case {
    const char* name;
    std::string steps;
    // Calls are compared in order and with their arguments, so a tap that came after the typing
    // would fail the case.
    std::vector<Call> calls;  // reads of the tree left out
    std::string status = "passed";
    // Adjusts the fake driver before the run, here to make one operation fail; null leaves it as
    // it is.
    std::function<void(FakeDriver&)> script = nullptr;
  };
  // Expected points follow from the frames below: Login at 200,200 sized 100 by 40 has its centre
  // at 250,220, and Email at 0,300 has it at 50,320. The swipe up starts a quarter of the height
  // below the screen's centre, at 600, and ends as far above it, at 200.
  const Case cases[] = {
      {"tap on a point", "  - tap: {point: {x: 5, y: 6}}\n", {{.op = "tap", .at = {5, 6}}}},
      {"tap on an element taps its centre", "  - tap: Login\n", {{.op = "tap", .at = {250, 220}}}},
      {"long press on an element", "  - long_press: {id: login}\n", {{.op = "long_press", .at = {250, 220}}}},
      {"type taps the field's centre, then types", "  - type: {into: Email, text: me@example.com}\n",
       {{.op = "tap", .at = {50, 320}}, {.op = "type", .text = "me@example.com"}}},
      {"swipe up over the root", "  - swipe: up\n", {{.op = "swipe", .at = {640, 600}, .to = {640, 200}}}},
      {"swipe between two points", "  - swipe: {from: {x: 1, y: 2}, to: {x: 3, y: 4}}\n",
       {{.op = "swipe", .at = {1, 2}, .to = {3, 4}}}},
      {"button", "  - button: back\n", {{.op = "button", .text = "back"}}},
      {"launch", "  - launch: {}\n", {{.op = "launch", .text = "http://127.0.0.1:8080/"}}},
      {"launch clearing the state", "  - launch: {clear_state: true}\n",
       {{.op = "launch", .text = "http://127.0.0.1:8080/", .clear_state = true}}},
      {"open_url", "  - open_url: \"http://127.0.0.1:9/x\"\n", {{.op = "open_url", .text = "http://127.0.0.1:9/x"}}},
      {"screenshot", "  - screenshot: home\n", {{.op = "screenshot"}}},
      {"see reads only", "  - see: Login\n", {}},
      {"a device that refuses", "  - button: home\n", {{.op = "button", .text = "home"}}, "failed",
       [](FakeDriver& d) { d.Fail("button", command::FlowError("browser_blocked")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case keeps recorded calls and scripted failures from leaking into
    // the next.
    Harness h;
    match::Node login = Element("Login", {200, 200, 100, 40});
    login.id = "login";
    h.driver->trees = {Screen({login, Element("Email", {0, 300, 100, 40})})};
    if (c.script) c.script(*h.driver);
    const report::Flow got = h.run_steps(c.steps);
    EXPECT_EQ(step_at(got, 0).status, c.status) << report::encode(got);
    std::vector<Call> calls;
    for (const auto& call : h.driver->calls) {
      // Tree reads are dropped because waiting polls the screen, and how often it does so is not
      // what the case is about.
      if (call.op != "tree") calls.push_back(call);
    }
    EXPECT_EQ(calls, c.calls);
  }
}

// A step the driver cannot carry out is reported as unsupported before its handler runs, which
// shows in the empty call list. The cases that pass show that the answer depends on the argument
// too: a point needs no tree, a selector does.
TEST(FlowCommands, UnsupportedStepsNeverReachTheDevice) {
  struct Case {
    const char* name;
    command::Capabilities caps;
    std::string steps;
    std::string status, code;
  };
  const Case cases[] = {
      {"tap on a point without tree", {{"tap"}, {}}, "  - tap: {point: {x: 1, y: 1}}\n", "passed", ""},
      {"tap on a selector without tree", {{"tap"}, {}}, "  - tap: Login\n", "unsupported",
       "unsupported_on_platform"},
      {"swipe by direction without tree", {{"swipe"}, {}}, "  - swipe: up\n", "unsupported",
       "unsupported_on_platform"},
      {"a button the driver does not list", {{"button", "tree"}, {"back"}}, "  - button: home\n", "unsupported",
       "unsupported_on_platform"},
      {"a see without tree", {{"tap", "screenshot"}, {}}, "  - see: Login\n", "unsupported",
       "unsupported_on_platform"},
      {"a check without screenshot", {{"tree"}, {}}, "  - check: Fine?\n", "unsupported", "unsupported_on_platform"},
      {"type without type", {{"tree", "tap"}, {}}, "  - type: {into: Email, text: a}\n", "unsupported",
       "unsupported_on_platform"},
      {"open_url without open_url", {{"tree", "launch"}, {}}, "  - open_url: \"http://127.0.0.1:9/\"\n",
       "unsupported", "unsupported_on_platform"},
      {"long press on a point without tree", {{"long_press"}, {}}, "  - long_press: {point: {x: 1, y: 1}}\n",
       "passed", ""},
      // Reaches its handler on a driver that lists nothing, and fails only on the cycle.
      {"run needs no capability", {{}, {}}, "  - run: {file: main.yaml}\n", "failed", "subflow_cycle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.driver->caps = c.caps;
    const report::Flow got = h.run_steps(c.steps);
    EXPECT_EQ(step_at(got, 0).status, c.status);
    EXPECT_EQ(step_at(got, 0).code, c.code);
    // One unsupported step is enough to fail the whole flow, though the step keeps its own status.
    EXPECT_EQ(got.status, c.status == "passed" ? "passed" : "failed");
    if (c.status != "passed") {
      // Even tree reads are counted here, so a refused step must not have looked at the screen
      // either.
      EXPECT_TRUE(h.driver->calls.empty());
    }
  }
}

// The context is built by hand with an empty app, and its callbacks are left unset because this
// path does not use them.
TEST(FlowCommands, LaunchWithoutAnAppIsUnsupportedAndCallsNothing) {
  FakeDriver driver;
  command::Context c;
  c.device = &driver;
  c.step.command = "launch";
  c.step.value = json::Ordered::object();
  const command::Outcome out = system::Launch(c);
  // Being unsupported is told through the step's status and code, not through an error.
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.step.status, "unsupported");
  EXPECT_EQ(out.step.code, "unsupported_on_platform");
  EXPECT_TRUE(driver.calls.empty());
}

TEST(FlowCommands, CheckLeavesItsQuestionWithAPicture) {
  Harness h;
  h.driver->png = "picture";
  const report::Flow got = h.run_steps("  - check: \"Does ${WHAT} look right?\"\n", {.env = {{"WHAT", "home"}}});
  const report::Step& s = step_at(got, 0);
  EXPECT_EQ(s.status, "awaiting_judgement");
  // Waiting for a judgement is not a failure, so the code stays empty.
  EXPECT_EQ(s.code, "");
  EXPECT_EQ(s.screenshot, "screenshot-1");
  // The report holds the question with the variable already replaced, in JSON form, hence the
  // quotes.
  EXPECT_EQ(input_of(s), R"("Does home look right?")");
  EXPECT_EQ(got.status, "awaiting_judgement");
  ASSERT_EQ(got.artifacts.size(), 1u);
  // The step and the artifact share one reference, which is how the picture is found from the
  // step.
  EXPECT_EQ(got.artifacts[0].ref, "screenshot-1");
  EXPECT_EQ(*got.artifacts[0].bytes, "picture");
}

TEST(FlowCommands, SwipeByDirectionNeedsAScreenWithArea) {
  Harness h;
  match::Node flat = testing::Screen({});
  // The tree itself reads fine, but a height of 0 leaves no distance to swipe, so the step fails
  // before the driver is asked to swipe.
  flat.frame = {0, 0, 1280, 0};
  h.driver->trees = {flat};
  const report::Flow got = h.run_steps("  - swipe: left\n");
  EXPECT_EQ(step_at(got, 0).code, "driver_error");
  EXPECT_TRUE(h.driver->CallsOf("swipe").empty());
}

}  // namespace
}  // namespace morvalix::flows::run
