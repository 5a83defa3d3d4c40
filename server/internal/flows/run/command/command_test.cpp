/*
 * Checks the parts of a command that need no run loop: the support tests against several
 * capability sets, the errors built from a code, and the decoding of a text argument. Steps are
 * built by hand through small helpers, so no flow file is parsed and no device is involved.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/internal/flows/run/command/command.h"

namespace morvalix::flows::run::command {
namespace {

flowfile::Step step_of(std::string command, flowfile::Argument value) {
  flowfile::Step s;
  s.command = std::move(command);
  s.value = std::move(value);
  s.file = "c.yaml";
  s.line = 3;
  s.column = 5;
  return s;
}

flowfile::Selector point_target(double x, double y) {
  flowfile::Selector s;
  s.point = flowfile::Point{x, y};
  return s;
}

flowfile::Selector text(std::string t) {
  flowfile::Selector s;
  s.text = std::move(t);
  return s;
}

TEST(FlowCommand, SupportFollowsTheDriversCapabilities) {
  // The three sets differ in what decides a case: one has everything, one lacks the tree and the
  // home button, and one lists nothing.
  const Capabilities all{{"tree", "tap", "long_press", "type", "swipe", "button"}, {"back", "home"}};
  const Capabilities no_tree{{"tap", "long_press", "swipe", "button"}, {"back"}};
  const Capabilities nothing{};
  // The handlers are left empty because Supported does not call them; it reads only the required
  // names and the extra test.
  const Entry tap{{}, {kTap}, TargetSupported};
  const Entry long_press{{}, {kLongPress}, TargetSupported};
  const Entry swipe{{}, {kSwipe}, SwipeSupported};
  const Entry button{{}, {kButton}, ButtonSupported};
  // With no extra test the required names alone decide, so a driver without the tree is refused
  // whatever the argument is.
  const Entry type{{}, {kTree, kTap, kType}, {}};
  const Entry run{{}, {}, {}};
  struct Case {
    const char* name;
    // Entry and capabilities are held by reference, so the locals above must outlive the table.
    const Entry& entry;
    flowfile::Step step;
    const Capabilities& caps;
    bool want;
  };
  const Case cases[] = {
      {"tap on a point without tree", tap, step_of("tap", point_target(1, 2)), no_tree, true},
      {"tap on a selector without tree", tap, step_of("tap", text("Login")), no_tree, false},
      {"tap on a selector with tree", tap, step_of("tap", text("Login")), all, true},
      {"tap without tap", tap, step_of("tap", point_target(1, 2)), nothing, false},
      {"long press on a selector without tree", long_press, step_of("long_press", text("A")), no_tree, false},
      {"tap on a target that does not decode", tap, step_of("tap", json::Ordered(7)), all, false},
      {"swipe by direction without tree", swipe, step_of("swipe", json::Ordered("up")), no_tree, false},
      {"swipe by direction with tree", swipe, step_of("swipe", json::Ordered("up")), all, true},
      {"swipe between points without tree", swipe,
       step_of("swipe", json::Ordered::parse(R"({"from":{"x":1,"y":2},"to":{"x":3,"y":4}})")), no_tree, true},
      {"button the driver lists", button, step_of("button", json::Ordered("back")), no_tree, true},
      {"button the driver does not list", button, step_of("button", json::Ordered("home")), no_tree, false},
      {"button that is not a name", button, step_of("button", json::Ordered(3)), all, false},
      {"type needs tree, tap and type", type, step_of("type", flowfile::Type{text("Email"), "a", false}), no_tree, false},
      {"type with all of them", type, step_of("type", flowfile::Type{text("Email"), "a", false}), all, true},
      {"run needs nothing", run, step_of("run", json::Ordered::parse(R"({"file":"b.yaml"})")), nothing, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.entry.Supported(c.step, c.caps), c.want) << c.name;
}

TEST(FlowCommand, FlowErrorsCarryTheirCodeAndPosition) {
  struct Case {
    std::string code;
    const Sentinel* sentinel;
  };
  const Case cases[] = {
      {"step_timeout", &ErrStepTimeout},
      {"element_not_found", &ErrElementNotFound},
      {"flow_schema_invalid", &flowfile::ErrSchemaInvalid},
      {"browser_human_check", nullptr},  // a driver's own code passes through as it is
  };
  for (const auto& c : cases) {
    const morvalix::Error e = FlowError(c.code, "a.yaml", 2, 3);
    EXPECT_EQ(e.message(), c.code);
    // A code without a sentinel has nothing to be compared with by is, but its record is still
    // checked below.
    if (c.sentinel) {
      EXPECT_TRUE(e.is(*c.sentinel)) << c.code;
    }
    // The error is wrapped first to show that the record is found through an added layer of
    // context, not just on the bare error.
    const flowfile::Error* rec = flowfile::as_error(e.wrap("step"));
    ASSERT_NE(rec, nullptr) << c.code;
    EXPECT_EQ(std::tuple(rec->code, rec->file, rec->line, rec->column), std::tuple(c.code, std::string("a.yaml"), 2, 3));
  }
}

TEST(FlowCommand, DecodeStringRefusesAnythingButText) {
  EXPECT_EQ(DecodeString(step_of("open_url", json::Ordered("http://127.0.0.1/"))).value(), "http://127.0.0.1/");
  // An object is valid JSON but not a text, so the refusal comes from the type check after
  // decoding has succeeded.
  auto bad = DecodeString(step_of("open_url", json::Ordered::parse(R"({"url":"x"})")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(flowfile::ErrSchemaInvalid));
  const flowfile::Error* rec = flowfile::as_error(bad.error());
  ASSERT_NE(rec, nullptr);
  // The error points at the step itself, at the 3 and 5 that step_of set.
  EXPECT_EQ(std::tuple(rec->line, rec->column), std::tuple(3, 5));
}

}  // namespace
}  // namespace morvalix::flows::run::command
