/*
 * Tests the run loop as a whole: each test writes small flows, runs them through the harness
 * against a scripted driver and a test clock, and checks the report together with the calls the
 * driver received. Time passes when the run waits or a test advances the clock, so durations and
 * read counts can be compared exactly. Where a test has a table, each case gets a harness of its
 * own, so that clock, calls and progress copies start fresh.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/internal/flows/run/run_test_harness.h"

namespace morvalix::flows::run {
namespace {

// A see for an element that is missing from a settled screen uses up its whole limit. The duration
// therefore shows which limit was in force, and the number of reads shows the pause between them.
TEST(FlowRun, StepTimeLimitsSetThePollAndTheDeadline) {
  struct Case {
    const char* name;
    std::string extra;  // flow-level keys
    std::string steps;
    // Half the limit, but at most 100 ms, so only the case of 0.1 s expects 50 ms.
    Clock::Duration interval;
    std::int64_t ms;  // when the settled screen fails the see
  };
  const Case cases[] = {
      {"the flow's default", "", "  - see: Missing\n", 100ms, 5000},
      {"the flow's own", "timeout: 2\n", "  - see: Missing\n", 100ms, 2000},
      {"the step's own over the flow's", "timeout: 2\n", "  - see: Missing\n    timeout: 0.1\n", 50ms, 100},
      {"a step of a second", "", "  - see: Missing\n    timeout: 1\n", 100ms, 1000},
  };
  for (const auto& c : cases) {
    Harness h;
    // The screen holds another element and stays the same, so it settles and the code is
    // assertion_failed, not step_timeout.
    h.driver->trees = {testing::Screen({testing::Element("Other")})};
    const report::Flow got = h.run_steps(c.steps, {}, c.extra);
    const report::Step& s = step_at(got, 0);
    EXPECT_EQ(s.status, "failed") << c.name;
    EXPECT_EQ(s.code, "assertion_failed") << c.name;
    EXPECT_EQ(s.duration_ms, c.ms) << c.name;
    EXPECT_EQ(h.clock->Elapsed(), std::chrono::milliseconds(c.ms)) << c.name;
    const auto reads = h.driver->CallsOf("tree").size();
    // Reads fall at 0 and after each pause, but not at the deadline itself: 5000 / 100 gives 50,
    // and 100 / 50 gives 2, the fewest that can settle a screen.
    EXPECT_EQ(reads, static_cast<std::size_t>(std::chrono::milliseconds(c.ms) / c.interval)) << c.name;
    // No pause is cut short here, since each limit is a multiple of its interval.
    EXPECT_TRUE(std::ranges::all_of(h.clock->waits, [&](auto d) { return d == c.interval; })) << c.name;
  }
}

// Covers the check that invoke makes after the handler has returned: the tap succeeds, yet the
// step fails if the clock has reached the deadline.
TEST(FlowRun, AHandlerThatSucceedsTooLateTimesOut) {
  struct Case {
    // How far the clock moves while the tap is under way; the limit in the flow is 1 s.
    Clock::Duration takes;
    std::string status, code;
  };
  const Case cases[] = {
      {500ms, "passed", ""},
      {1s, "failed", "step_timeout"},  // the deadline itself is too late
      {3s, "failed", "step_timeout"},
  };
  for (const auto& c : cases) {
    Harness h;
    // Moves the clock inside the driver call, as a slow device would, without any wait of the run
    // loop.
    h.driver->before = [&](const testing::Call& call) {
      if (call.op == "tap") h.clock->Advance(c.takes);
    };
    const report::Flow got = h.run_steps("  - tap: {point: {x: 1, y: 2}}\n    timeout: 1\n");
    EXPECT_EQ(step_at(got, 0).status, c.status) << c.takes.count();
    EXPECT_EQ(step_at(got, 0).code, c.code) << c.takes.count();
  }
}

// The inner see asks for 30 s but gets the 1 s of the run step, because invoke takes the earlier
// of the two deadlines.
TEST(FlowRun, ASubflowEndsWithTheRunStepThatStartedIt) {
  Harness h;
  h.driver->trees = {testing::Screen({})};
  const report::Flow got = h.run(Files{
      {"main.yaml", flow_yaml("  - run: {file: b.yaml}\n    timeout: 1\n")},
      {"b.yaml", flow_yaml("  - see: Missing\n    timeout: 30\n")},
  });
  const report::Step& run_step = step_at(got, 0);
  EXPECT_EQ(run_step.status, "failed");
  // The inner step's code comes up through the run step. It is not replaced by step_timeout, as
  // the handler's own error is looked at first.
  EXPECT_EQ(run_step.code, "assertion_failed");
  EXPECT_EQ(run_step.duration_ms, 1000);
  // Stops the test if there is no subflow, which the next check dereferences.
  ASSERT_TRUE(run_step.subflow);
  EXPECT_EQ(step_at(*run_step.subflow, 0).duration_ms, 1000);
  EXPECT_EQ(h.clock->Elapsed(), 1s);
}

// Covers how a wait ends: ready on a settled screen, out of time with the command's own code or
// step_timeout, or at once when a read fails. With a limit of 5 s and a pause of 100 ms, a wait
// that runs out makes 50 reads.
TEST(FlowRun, WaitsLookForASettledScreen) {
  using testing::Element;
  using testing::Screen;
  // The tap finds this element by its text but also wants it enabled, so it waits in vain and ends
  // as element_not_found.
  match::Node disabled = Element("Buy");
  disabled.enabled = false;
  struct Case {
    const char* name;
    std::string steps;
    std::function<void(FakeDriver&)> script;
    std::string status, code;
    int reads;  // -1: not counted
  };
  // The read counts follow from the need for two equal reads. An element gone from the start takes
  // 2; one that shows up at the second read takes 3, as only the third equals the one before. The
  // regex is refused before any read, and a failing read ends the wait there.
  const Case cases[] = {
      {"a screen that changes on every read", "  - see: X\n",
       [](FakeDriver& d) {
         // The tick text differs on every read, so no two trees are equal. X is there each time,
         // and the step still times out.
         d.tree_at = [](int read) -> Result<std::shared_ptr<const match::Node>> {
           return std::make_shared<const match::Node>(Screen({Element("X"), Element(fmt::format("tick {}", read))}));
         };
       },
       "failed", "step_timeout", 50},
      {"see of a missing element on a settled screen", "  - see: X\n",
       [](FakeDriver& d) { d.trees = {Screen({Element("Y")})}; }, "failed", "assertion_failed", 50},
      {"see of an element that shows up", "  - see: X\n",
       [](FakeDriver& d) { d.trees = {Screen({}), Screen({Element("X")}), Screen({Element("X")})}; }, "passed", "", 3},
      {"not_see of a gone element", "  - not_see: X\n", [](FakeDriver& d) { d.trees = {Screen({Element("Y")})}; },
       "passed", "", 2},
      {"not_see of an element that stays", "  - not_see: Y\n",
       [](FakeDriver& d) { d.trees = {Screen({Element("Y")})}; }, "failed", "assertion_failed", 50},
      {"wait_for of a missing element", "  - wait_for: X\n", [](FakeDriver& d) { d.trees = {Screen({})}; }, "failed",
       "element_not_found", 50},
      {"tap on a disabled button", "  - tap: Buy\n", [&](FakeDriver& d) { d.trees = {Screen({disabled})}; }, "failed",
       "element_not_found", 50},
      {"a regex that does not compile", "  - see: {text: \"(\", regex: true}\n", [](FakeDriver&) {}, "failed",
       "flow_schema_invalid", 0},
      {"a read of the tree that fails with a code of its own", "  - see: X\n",
       [](FakeDriver& d) { d.Fail("tree", command::FlowError("browser_crashed"), 2); }, "failed", "browser_crashed", 2},
      {"a read that fails without a code", "  - see: X\n",
       [](FakeDriver& d) { d.Fail("tree", morvalix::Error("tab gone")); }, "failed", "driver_error", 1},
  };
  for (const auto& c : cases) {
    Harness h;
    c.script(*h.driver);
    const report::Flow got = h.run_steps(c.steps);
    const report::Step& s = step_at(got, 0);
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.code, c.code) << c.name;
    if (c.reads >= 0) {
      EXPECT_EQ(h.driver->CallsOf("tree").size(), static_cast<std::size_t>(c.reads)) << c.name;
    }
    // Matters for the disabled button: the wait failed, so no tap may have gone out.
    EXPECT_TRUE(h.driver->CallsOf("tap").empty()) << c.name;
  }
}

// Covers how a run step finds its file, refuses a cycle and passes the subflow's result up. In
// each case the first step of main.yaml is the run step, and its code must equal the code of the
// whole flow.
TEST(FlowRun, SubflowsRunRelativeToTheirFlowWithACycleCheck) {
  struct Case {
    const char* name;
    Files files;
    std::string status, code;
    std::function<void(const report::Flow&)> more;
  };
  const std::string passing = flow_yaml("  - tap: {point: {x: 1, y: 1}}\n");
  const Case cases[] = {
      {"A runs B runs A",
       {{"main.yaml", flow_yaml("  - run: {file: b.yaml}\n")},
        {"b.yaml", flow_yaml("  - run: {file: main.yaml}\n")}},
       "failed", "subflow_cycle",
       [](const report::Flow& got) {
         // Two levels down: the step of b.yaml that asks for main.yaml again.
         const auto& inner = step_at(*step_at(got, 0).subflow, 0);
         EXPECT_EQ(inner.code, "subflow_cycle");
         ASSERT_TRUE(inner.subflow);
         EXPECT_EQ(inner.subflow->file, "main.yaml");
         // The cycle is refused in load, before the list of steps is created.
         EXPECT_FALSE(inner.subflow->steps);
       }},
      {"A runs B twice",
       {{"main.yaml", flow_yaml("  - run: {file: b.yaml}\n  - run: {file: b.yaml}\n")}, {"b.yaml", passing}},
       "passed", "",
       [](const report::Flow& got) {
         // Running a file twice in a row is no cycle, as it leaves the active set when its first
         // run ends.
         EXPECT_EQ(step_at(got, 1).status, "passed");
         EXPECT_EQ(step_at(*step_at(got, 1).subflow, 0).status, "passed");
       }},
      {"a path out of the folder",
       {{"main.yaml", flow_yaml("  - run: {file: ../x.yaml}\n")}, {"../x.yaml", passing}},
       "failed", "flow_schema_invalid",
       [](const report::Flow& got) {
         // The files do include ../x.yaml, so it is the path that is refused, not a missing file.
         const auto& sub = *step_at(got, 0).subflow;
         EXPECT_EQ(std::tuple(sub.file, sub.code, sub.line, sub.column),
                   std::tuple(std::string("../x.yaml"), std::string("flow_schema_invalid"), 1, 1));
       }},
      {"an absolute path",
       {{"main.yaml", flow_yaml("  - run: {file: /x.yaml}\n")}, {"x.yaml", passing}},
       "failed", "flow_schema_invalid",
       [](const report::Flow& got) {
         // A file x.yaml exists, so dropping the slash while joining would have let the step pass.
         EXPECT_EQ(step_at(got, 0).status, "failed");
         EXPECT_EQ(step_at(got, 0).subflow->file, "/x.yaml");
       }},
      {"a file that is not there",
       {{"main.yaml", flow_yaml("  - run: {file: nope.yaml}\n")}},
       "failed", "flow_parse_error",
       [](const report::Flow& got) {
         const auto& sub = *step_at(got, 0).subflow;
         EXPECT_EQ(std::tuple(sub.line, sub.column), std::tuple(1, 1));
       }},
      {"paths from a subfolder",
       {{"main.yaml", flow_yaml("  - run: {file: auth/login.yaml}\n")},
        {"auth/login.yaml", flow_yaml("  - run: {file: common.yaml}\n  - run: {file: ../top.yaml}\n")},
        {"auth/common.yaml", passing},
        {"top.yaml", passing}},
       "passed", "",
       [](const report::Flow& got) {
         // Both paths count from the folder of login.yaml: common.yaml becomes auth/common.yaml,
         // and ../top.yaml becomes top.yaml.
         const auto& login = *step_at(got, 0).subflow;
         EXPECT_EQ(step_at(login, 0).subflow->file, "auth/common.yaml");
         EXPECT_EQ(step_at(login, 1).subflow->file, "top.yaml");
       }},
      {"a subflow awaiting judgement",
       {{"main.yaml", flow_yaml("  - run: {file: b.yaml}\n  - tap: {point: {x: 1, y: 1}}\n")},
        {"b.yaml", flow_yaml("  - check: Fine?\n")}},
       "awaiting_judgement", "",
       [](const report::Flow& got) {
         // Waiting for a judgement is not a failure: the run step takes over the status without a
         // code, and the tap after it still runs.
         EXPECT_EQ(step_at(got, 0).status, "awaiting_judgement");
         EXPECT_EQ(step_at(got, 0).code, "");
         EXPECT_EQ(step_at(got, 1).status, "passed");
       }},
      {"a failed subflow",
       {{"main.yaml", flow_yaml("  - run: {file: b.yaml}\n  - tap: {point: {x: 1, y: 1}}\n")},
        {"b.yaml", flow_yaml("  - wait_for: Missing\n    timeout: 0.1\n")}},
       "failed", "element_not_found",
       [](const report::Flow& got) {
         // The failure inside stops the caller too, since the run step is not optional.
         EXPECT_EQ(step_at(got, 0).status, "failed");
         EXPECT_EQ(step_at(got, 0).code, "element_not_found");
         EXPECT_EQ(step_at(got, 1).status, "skipped");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const report::Flow got = h.run(c.files);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(step_at(got, 0).code, c.code);
    // Even a refused file must leave a report under the step; the checks that follow dereference
    // it.
    ASSERT_TRUE(step_at(got, 0).subflow) << report::encode(got);
    if (c.more) c.more(got);
  }
}

// Each variable is decided at a different level: A by the request, B by the env of the run step, C
// by the defaults of b.yaml.
TEST(FlowRun, SubflowVariablesComeFromTheCallerOverTheirOwnDefaults) {
  Harness h;
  Request req;
  req.env = {{"A", "run"}};
  const report::Flow got = h.run(
      Files{
          {"main.yaml", flow_yaml("  - run: {file: b.yaml, env: {B: step}}\n", "env:\n  A: main\n  B: main\n")},
          {"b.yaml", flow_yaml("  - not_see: \"${A}-${B}-${C}\"\n", "env:\n  A: b\n  B: b\n  C: b\n")},
      },
      req);
  ASSERT_EQ(got.status, "passed") << report::encode(got);
  // The short form of not_see appears as an object with a text key, and its value lists the
  // winners for A, B and C in order.
  EXPECT_EQ(input_of(step_at(*step_at(got, 0).subflow, 0)), R"({"text":"run-step-b"})");
}

// The first step is for another platform and is skipped, the third fails but is optional, the
// fourth stops the flow, and the fifth is only listed.
TEST(FlowRun, StepsRunInOrderUntilOneFails) {
  Harness h;
  Request req;
  req.record = true;
  req.env = {{"WHO", "me"}};
  const report::Flow got = h.run_steps(
      "  - see: {text: X}\n    platform: ios\n"
      "  - tap: {point: {x: 1, y: 1}}\n"
      "  - see: Missing\n    timeout: 0.1\n    optional: true\n"
      "  - see: Missing\n    timeout: 0.1\n"
      "  - see: \"${WHO}\"\n    label: \"for ${WHO}\"\n",
      req);
  EXPECT_EQ(got.status, "failed");
  EXPECT_EQ(got.code, "assertion_failed");
  struct Want {
    std::string status, code;
    // Whether an automatic picture is expected; failed steps get one, skipped steps do not.
    bool shot;
  };
  const Want want[] = {
      {"skipped", "", false}, {"passed", "", true}, {"failed", "assertion_failed", true},
      {"failed", "assertion_failed", true}, {"skipped", "", false},
  };
  ASSERT_EQ(got.steps->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const report::Step& s = step_at(got, i);
    EXPECT_EQ(s.status, want[i].status) << i;
    EXPECT_EQ(s.code, want[i].code) << i;
    EXPECT_EQ(!s.shot.empty(), want[i].shot) << i;
  }
  // A skipped step shows what the file says.
  EXPECT_EQ(input_of(step_at(got, 4)), R"({"text":"${WHO}"})");
  EXPECT_EQ(step_at(got, 4).label, "for ${WHO}");
  EXPECT_EQ(std::tuple(step_at(got, 4).file, step_at(got, 4).line, step_at(got, 4).column),
            std::tuple(std::string("main.yaml"), 14, 5));
  EXPECT_EQ(got.artifacts.size(), 3u);
}

// Covers the limit of 60 automatic pictures and the ways a single picture can go wrong; in none of
// them may a step fail.
TEST(FlowRun, AutomaticShotsAreLimitedAndNeverFailAStep) {
  const std::string tap = "  - tap: {point: {x: 1, y: 1}}\n";
  // Makes 63 steps in all: a screenshot command, 61 taps and a check.
  std::string many = "  - screenshot: first\n";
  for (int i = 0; i < 61; ++i) many += tap;
  many += "  - check: Fine?\n";
  {
    SCOPED_TRACE("the 61st");
    Harness h;
    Request req;
    req.record = true;
    const report::Flow got = h.run_steps(many, req);
    ASSERT_EQ(got.steps->size(), 63u);
    EXPECT_EQ(step_at(got, 0).shot, "screenshot-1");  // its own picture, not counted
    // The taps at index 1 to 60 use up the limit with screenshot-2 to screenshot-61, which leaves
    // none for the tap at 61.
    EXPECT_EQ(step_at(got, 60).shot, "screenshot-61");
    EXPECT_EQ(step_at(got, 61).shot, "");
    EXPECT_EQ(step_at(got, 61).status, "passed");
    // The limit does not apply to a command's own picture, so the check still takes one and gets
    // the next number.
    EXPECT_EQ(step_at(got, 62).screenshot, "screenshot-62");
    EXPECT_EQ(step_at(got, 62).shot, "screenshot-62");
    EXPECT_EQ(got.artifacts.size(), 62u);
    EXPECT_EQ(h.driver->CallsOf("screenshot").size(), 62u);
  }
  struct Case {
    const char* name;
    std::function<void(FakeDriver&)> script;
    std::string shot;
    std::size_t calls;
  };
  // An error or a throw leads to one retry. An image that is empty or too large came back without
  // an error, so it is dropped without another try.
  const Case cases[] = {
      {"a first failure is retried", [](FakeDriver& d) { d.Fail("screenshot", morvalix::Error("busy"), 1); },
       "screenshot-1", 2},
      {"a second failure gives up", [](FakeDriver& d) { d.Fail("screenshot", morvalix::Error("busy")); }, "", 2},
      {"an image over 4 MiB", [](FakeDriver& d) { d.png = std::string(5u << 20, 'p'); }, "", 1},
      {"an image of exactly 4 MiB", [](FakeDriver& d) { d.png = std::string(4u << 20, 'p'); }, "screenshot-1", 1},
      {"an empty image", [](FakeDriver& d) { d.png.clear(); }, "", 1},
      {"a driver that throws", [](FakeDriver& d) {
         d.before = [](const testing::Call& c) {
           if (c.op == "screenshot") throw std::runtime_error("boom");
         };
       }, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.script(*h.driver);
    Request req;
    req.record = true;
    const report::Flow got = h.run_steps(tap, req);
    EXPECT_EQ(got.status, "passed");
    EXPECT_EQ(step_at(got, 0).shot, c.shot);
    EXPECT_EQ(h.driver->CallsOf("screenshot").size(), c.calls);
    EXPECT_EQ(got.artifacts.size(), c.shot.empty() ? 0u : 1u);
    // The pause before a retry is known by its length of 300 ms; it must occur exactly when the
    // driver was asked twice.
    const auto retry = std::ranges::count(h.clock->waits, Clock::Duration(300ms));
    EXPECT_EQ(retry, c.calls == 2 ? 1 : 0);
  }
  {
    SCOPED_TRACE("without record");
    Harness h;
    const report::Flow got = h.run_steps(tap);
    EXPECT_EQ(step_at(got, 0).shot, "");
    EXPECT_TRUE(h.driver->CallsOf("screenshot").empty());
  }
}

// In order of time the first tap gets number 1, the screenshot inside b.yaml 2, the run step as a
// whole 3 and the last command 4. The numbers are shared by the flows, the artifact lists are not.
TEST(FlowRun, PicturesAreNumberedAcrossTheWholeRun) {
  Harness h;
  Request req;
  req.record = true;
  const report::Flow got = h.run(
      Files{
          {"main.yaml", flow_yaml("  - tap: {point: {x: 1, y: 1}}\n  - run: {file: b.yaml}\n  - screenshot: end\n")},
          {"b.yaml", flow_yaml("  - screenshot: inside\n  - tap: {point: {x: 2, y: 2}}\n")},
      },
      req);
  EXPECT_EQ(got.status, "passed");
  const report::Flow& sub = *step_at(got, 1).subflow;
  EXPECT_EQ(step_at(got, 0).shot, "screenshot-1");
  EXPECT_EQ(step_at(sub, 0).screenshot, "screenshot-2");
  EXPECT_EQ(step_at(sub, 0).shot, "");  // steps of a subflow get no automatic picture
  EXPECT_EQ(step_at(sub, 1).shot, "");
  EXPECT_EQ(step_at(got, 1).shot, "screenshot-3");
  EXPECT_EQ(step_at(got, 2).screenshot, "screenshot-4");
  ASSERT_EQ(sub.artifacts.size(), 1u);
  EXPECT_EQ(sub.artifacts[0].ref, "screenshot-2");
  std::vector<std::string> refs;
  for (const auto& a : got.artifacts) refs.push_back(a.ref);
  // The gap at 2 is the picture that belongs to the subflow's own list.
  EXPECT_EQ(refs, (std::vector<std::string>{"screenshot-1", "screenshot-3", "screenshot-4"}));
}

// Two secrets are in play, one from the request and one that only b.yaml defines. Neither may show
// in a progress copy or in the final report.
TEST(FlowRun, SecretsAreMaskedInEveryCopyAndTheResult) {
  Harness h;
  h.driver->trees = {testing::Screen({testing::Element("Password")})};
  Request req;
  req.env = {{"PW", "hunter2"}};
  req.record = true;
  const report::Flow got = h.run(
      Files{
          {"main.yaml",
           flow_yaml("  - type: {into: Password, text: \"${PW}\", secret: true}\n"
                     "  - not_see: \"wrong ${PW}\"\n    label: \"after ${PW}\"\n"
                     "  - run: {file: b.yaml}\n")},
          {"b.yaml", flow_yaml("  - type: {into: Password, text: \"x${OTP}\", secret: true}\n"
                               "  - not_see: \"code x${OTP}\"\n",
                               "env:\n  OTP: \"424242\"\n")},
      },
      req);
  // Without a copy the loop below would check nothing.
  ASSERT_FALSE(h.progress.empty());
  const std::string result = report::encode(got);
  for (const auto& copy : h.progress) {
    const std::string text = report::encode(copy);
    EXPECT_EQ(copy.status, "running");
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    // This secret becomes known when b.yaml is loaded, which is before the run step that started
    // it is reported.
    EXPECT_EQ(text.find("424242"), std::string::npos) << text;
  }
  EXPECT_EQ(result.find("hunter2"), std::string::npos) << result;
  EXPECT_EQ(result.find("424242"), std::string::npos) << result;
  // Masking also reaches a secret inside longer text, in a step that is not marked secret itself.
  EXPECT_EQ(input_of(step_at(got, 1)), R"({"text":"wrong ***"})");
  EXPECT_EQ(step_at(got, 1).label, "after ***");
  // The x is gone too, since the whole expanded text was remembered and not just the variable's
  // value.
  EXPECT_EQ(input_of(step_at(*step_at(got, 2).subflow, 1)), R"({"text":"code ***"})");
  // The device itself got the real text.
  EXPECT_EQ(h.driver->CallsOf("type").front().text, "hunter2");
}

// One copy follows each top-level step, and a callback that fails ends the run.
TEST(FlowRun, ProgressFollowsEveryTopLevelStep) {
  Harness h;
  const report::Flow got = h.run(Files{
      {"main.yaml", flow_yaml("  - tap: {point: {x: 1, y: 1}}\n  - run: {file: b.yaml}\n")},
      {"b.yaml", flow_yaml("  - tap: {point: {x: 2, y: 2}}\n  - tap: {point: {x: 3, y: 3}}\n")},
  });
  EXPECT_EQ(got.status, "passed");
  ASSERT_EQ(h.progress.size(), 2u);  // the subflow's steps are not reported on their own
  // Each copy is a state of its own: the first still has one step after the second was sent.
  EXPECT_EQ(h.progress[0].steps->size(), 1u);
  EXPECT_EQ(h.progress[1].steps->size(), 2u);

  struct Case {
    const char* name;
    std::function<Result<void>(const report::Flow&)> answer;
  };
  // Both ways of failing must give the same report, as progress turns a throw into an error.
  const Case failing[] = {
      {"an error", [](const report::Flow&) -> Result<void> { return fail(morvalix::Error("disk full")); }},
      {"a throw", [](const report::Flow&) -> Result<void> { throw std::runtime_error("disk full"); }},
  };
  for (const auto& c : failing) {
    Harness f;
    f.on_progress = c.answer;
    const report::Flow stopped = f.run_steps("  - tap: {point: {x: 1, y: 1}}\n  - tap: {point: {x: 2, y: 2}}\n");
    EXPECT_EQ(stopped.status, "failed") << c.name;
    EXPECT_EQ(stopped.code, "flow_storage_error") << c.name;
    // The second tap is not even listed as skipped, because flow returns at once.
    EXPECT_EQ(stopped.steps->size(), 1u) << c.name;
    EXPECT_EQ(f.progress.size(), 1u) << c.name;
    EXPECT_EQ(f.driver->CallsOf("tap").size(), 1u) << c.name;
  }
}

// A flow refused before its first step gives a failed report with no list of steps, and the device
// is not called at all.
TEST(FlowRun, AFlowThatCannotStartIsAFailedReport) {
  struct Case {
    const char* name;
    Files files;
    std::string file, platform;
    std::string code;
    // Both are 0 where the report names no place in the file, as when the platform is at fault.
    int line, column;
  };
  const std::string web_only = flow_yaml("  - tap: {point: {x: 1, y: 1}}\n");
  const Case cases[] = {
      {"an unknown platform", {{"main.yaml", web_only}}, "main.yaml", "desktop", "flow_schema_invalid", 0, 0},
      {"no app for the platform", {{"main.yaml", web_only}}, "main.yaml", "ios", "unsupported_on_platform", 0, 0},
      {"a file that is not there", {}, "main.yaml", "web", "flow_parse_error", 1, 1},
      {"a path that is not valid", {{"main.yaml", web_only}}, "./main.yaml", "web", "flow_schema_invalid", 1, 1},
      {"a file that does not parse", {{"main.yaml", "version: 1\nversion: 1\n"}}, "main.yaml", "web",
       "flow_parse_error", 2, 1},
      {"a name without its variable",
       {{"main.yaml", "version: 1\nname: \"${NOPE}\"\napp: {web: x}\nsteps:\n  - see: X\n"}}, "main.yaml", "web",
       "env_missing", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    Request req;
    req.file = c.file;
    req.platform = c.platform;
    const report::Flow got = h.run(c.files, req);
    EXPECT_EQ(got.status, "failed");
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(std::tuple(got.line, got.column), std::tuple(c.line, c.column));
    EXPECT_FALSE(got.steps);
    EXPECT_TRUE(h.driver->calls.empty());
  }
}

// A throw becomes driver_error for the step at hand. The optional tap lets the flow go on, the
// first see stops it, and the second see is skipped.
TEST(FlowRun, ADriverThatThrowsFailsOnlyItsStep) {
  Harness h;
  h.driver->before = [](const testing::Call& c) {
    if (c.op == "tap" || c.op == "tree") throw std::runtime_error("driver crashed");
  };
  const report::Flow got = h.run_steps("  - tap: {point: {x: 1, y: 1}}\n    optional: true\n  - see: X\n  - see: X\n");
  EXPECT_EQ(got.status, "failed");
  EXPECT_EQ(got.code, "driver_error");
  EXPECT_EQ(step_at(got, 0).code, "driver_error");
  EXPECT_EQ(step_at(got, 1).code, "driver_error");  // thrown inside the wait
  EXPECT_EQ(step_at(got, 2).status, "skipped");
  // A skipped step is followed by a progress copy as well.
  EXPECT_EQ(h.progress.size(), 3u);
}

TEST(FlowRun, WithoutADriverOrAfterCancelStepsFail) {
  {
    Harness h;
    h.no_driver = true;
    // The flow would run itself, but the driver is looked for before the handler is called, so the
    // code is driver_error and not subflow_cycle.
    const report::Flow got = h.run_steps("  - run: {file: main.yaml}\n");
    EXPECT_EQ(step_at(got, 0).code, "driver_error");
  }
  {
    Harness h;
    auto [ctx, cancel] = morvalix::Context().with_cancel();
    // Cancels while the tap is under way, so the context has ended by the time the step is
    // settled.
    h.driver->before = [&](const testing::Call& c) {
      if (c.op == "tap") cancel();
    };
    const report::Flow got = h.run(Files{{"main.yaml", flow_yaml("  - tap: {point: {x: 1, y: 1}}\n  - see: X\n")}},
                                   {}, ctx);
    // A cancelled run has no code of its own: error_code gives driver_error, and step_timeout is
    // kept for a deadline that has passed.
    EXPECT_EQ(step_at(got, 0).code, "driver_error");
    EXPECT_EQ(step_at(got, 1).status, "skipped");
    EXPECT_EQ(got.code, "driver_error");
  }
}

}  // namespace
}  // namespace morvalix::flows::run
