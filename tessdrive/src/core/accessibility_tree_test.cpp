#include "tessdrive/src/core/accessibility_tree.h"

#include <gtest/gtest.h>

namespace morvalix::tessdrive::core::accessibility_tree {
namespace {

using nlohmann::json;

const json kZeroFrame = {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}};
const json kFrame = {{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}};

TEST(AccessibilityTree, NormalizesOneElement) {
  struct Case {
    const char* name;
    json raw;
    const char* key;
    json want;
  } cases[] = {
      {"a number label falls to the plain label", {{"AXLabel", 7}, {"label", "Seven"}}, "label", "Seven"},
      {"AXLabel first", {{"AXLabel", "A"}, {"label", "B"}}, "label", "A"},
      {"no label", json::object(), "label", ""},
      {"the value wins for text", {{"AXLabel", "Email"}, {"AXValue", "me@x"}}, "text", "me@x"},
      {"an empty value leaves the label", {{"AXLabel", "Email"}, {"AXValue", ""}}, "text", "Email"},
      {"a plain value", {{"value", "v"}}, "value", "v"},
      {"AXUniqueId first", {{"AXUniqueId", "u"}, {"identifier", "i"}}, "id", "u"},
      {"identifier next", {{"AXUniqueId", 3}, {"identifier", "i"}}, "id", "i"},
      {"the path last", json::object(), "id", "0"},
      {"no frame", json::object(), "frame", kZeroFrame},
      {"a frame as given", {{"frame", kFrame}}, "frame", kFrame},
      {"no frame is not visible", json::object(), "visible", false},
      {"a frame with an area is visible", {{"frame", kFrame}}, "visible", true},
      {"a flat frame is not", {{"frame", {{"x", 0}, {"y", 0}, {"width", 5}, {"height", 0}}}}, "visible", false},
      {"a given visible wins", {{"frame", kFrame}, {"visible", false}}, "visible", false},
      {"enabled by default", json::object(), "enabled", true},
      {"enabled as given", {{"enabled", false}}, "enabled", false},
      {"a non-boolean enabled", {{"enabled", 0}}, "enabled", true},
      {"children that are objects", {{"children", {1, json::object(), "x"}}}, "children",
       json::array({{{"children", json::array()},
                     {"enabled", true},
                     {"frame", kZeroFrame},
                     {"id", "0.1"},
                     {"label", ""},
                     {"text", ""},
                     {"type", "unknown"},
                     {"value", ""},
                     {"visible", false}}})},
      {"children not a list", {{"children", json::object()}}, "children", json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node(c.raw, "0").at(c.key), c.want);
  }
}

TEST(AccessibilityTree, TypesGoByTheTableTabBarsAndLowerCase) {
  const json tab = json::array({{{"type", "tab"}}});
  const json plain = json::array({{{"type", "button"}}});
  struct Case {
    const char* raw;
    const char* label;
    json children;
    const char* want;
  } cases[] = {
      {"StaticText", "", plain, "text"},
      {"TextField", "", plain, "text_field"},
      {"SecureTextField", "", plain, "secure_text_field"},
      {"CheckBox", "", plain, "checkbox"},
      {"ScrollArea", "", plain, "scroll_view"},
      {"Application", "", plain, "application"},
      {"Group", "", plain, "group"},
      {"Group", "Tab Bar", plain, "tab_bar"},
      {"Group", "", tab, "tab_bar"},
      {"Button", "Tab Bar", tab, "button"},
      {"TabBar", "", plain, "tab_bar"},
      {"RadioButton", "", plain, "tab"},
      {"Image", "", plain, "image"},
      {"Slider", "", plain, "slider"},
      {"Sheet", "", plain, "alert"},
      {"ToggleButton", "", plain, "togglebutton"},
      {"staticText", "", plain, "statictext"},
      {"Unknown", "", plain, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.raw) + " " + c.label);
    EXPECT_EQ(normalized_type(c.raw, c.label, c.children), c.want);
  }
  // Through node: a group holding a radio button, and a missing type.
  const json bar = node({{"type", "Group"}, {"children", {{{"type", "RadioButton"}}}}}, "0");
  EXPECT_EQ(bar["type"], "tab_bar");
  EXPECT_EQ(bar["children"][0]["type"], "tab");
  EXPECT_EQ(node(json::object(), "0")["type"], "unknown");
}

TEST(AccessibilityTree, ReadyOnlyWithSomethingShownBesidesContainers) {
  const json button = {{"type", "Button"}, {"frame", kFrame}};
  const json hidden = {{"type", "Button"}, {"frame", kFrame}, {"visible", false}};
  const json text = {{"type", "Button"}, {"AXLabel", "Go"}, {"visible", false}};
  const json group = {{"type", "Group"}, {"frame", kFrame}, {"AXLabel", "Everything"}};
  const json app = {{"type", "Application"}, {"frame", kFrame}, {"AXLabel", "Demo"}};
  struct Case {
    const char* name;
    json roots;
    bool ready;
  } cases[] = {
      {"an empty list", json::array(), false},
      {"not a list", json::object(), false},
      {"not a list of objects", json::array({1}), false},
      {"an application and empty groups",
       json::array({{{"type", "Application"}, {"children", {group, group}}}}),
       false},
      {"a labelled application alone", json::array({app}), false},
      {"a hidden button without text", json::array({hidden}), false},
      {"a visible button", json::array({button}), true},
      {"a hidden button with text", json::array({text}), true},
      {"deep under groups",
       json::array({{{"type", "Application"}, {"children", {{{"type", "Group"}, {"children", {button}}}}}}}),
       true},
      {"the second root", json::array({app, button}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = normalize(c.roots);
    ASSERT_EQ(got.has_value(), c.ready);
    if (!got) {
      EXPECT_EQ(got.error().message, "not_ready");
    } else {
      EXPECT_EQ(got->size(), c.roots.size());
    }
  }
}

TEST(AccessibilityTree, PathsNameNodesWithoutIds) {
  const json roots = json::array({{{"children", {{{"AXUniqueId", "first"}}, {{"type", "Button"}, {"frame", kFrame},
                                                  {"children", {json::object()}}}}}},
                                  {{"type", "Button"}, {"AXLabel", "x"}}});
  auto got = normalize(roots);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0]["id"], "0");
  EXPECT_EQ((*got)[0]["children"][0]["id"], "first");
  EXPECT_EQ((*got)[0]["children"][1]["id"], "0.1");
  EXPECT_EQ((*got)[0]["children"][1]["children"][0]["id"], "0.1.0");
  EXPECT_EQ((*got)[1]["id"], "1");
}

}  // namespace
}  // namespace morvalix::tessdrive::core::accessibility_tree
