/*
 * Runs filter() over small hand-built trees and compares the surviving branches as short strings.
 * box() makes the nodes, chain() turns the result into text such as "root(window(button))", and
 * one table covers edges, misses and unusable frames. A last check looks at a field the filter
 * does not know.
 */
#include "tessdrive/src/app/accessibility_methods.h"

#include <gtest/gtest.h>

namespace morvalix::tessdrive::app {
namespace {

using nlohmann::json;

json box(const char* id, double x, double y, double w, double h, json children = json::array()) {
  return {{"id", id}, {"frame", {{"x", x}, {"y", y}, {"width", w}, {"height", h}}}, {"children", std::move(children)}};
}

// Siblings are separated by one space and children stand in parentheses. Every node appends a
// space, so the last one is taken off at each level before the caller adds its bracket.
std::string chain(const json& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    out += n["id"].get<std::string>();
    const std::string below = chain(n["children"]);
    if (!below.empty()) out += "(" + below + ")";
    out += " ";
  }
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(AccessibilityFilter, KeepsOnlyTheBranchesUnderThePoint) {
  // Covers x from 10 up to 30 and y from 10 up to 20, ends excluded. That is why 10,10 hits the
  // button while 30,15 and 15,20 reach only the window.
  const json button = box("button", 10, 10, 20, 10);
  const json other = box("other", 40, 10, 20, 10);
  const json window = box("window", 0, 0, 100, 100, {button, other});
  const json roots = json::array({box("root", 0, 0, 200, 200, {window})});
  // The button inside would match the point 15,15, so an empty result shows that the parent's
  // missing frame drops it too.
  const json unframed = json::array({{{"id", "bare"}, {"children", {button}}}});
  const json zeroed = json::array({box("zero", 0, 0, 0, 0, {button})});
  // Only x has the wrong type. Read as 0 it would put 5,5 inside the frame, so the case fails if
  // strings are ever converted.
  const json wordy = json::array({{{"id", "words"}, {"frame", {{"x", "0"}, {"y", 0}, {"width", 50}, {"height", 50}}},
                                   {"children", json::array()}}});
  struct Case {
    const char* name;
    json nodes;
    core::Point p;
    const char* want;
  } cases[] = {
      {"inside the button", roots, {15, 15}, "root(window(button))"},
      {"the left and top edges", roots, {10, 10}, "root(window(button))"},
      {"the right edge", roots, {30, 15}, "root(window)"},
      {"the bottom edge", roots, {15, 20}, "root(window)"},
      {"only the root", roots, {150, 150}, "root"},
      {"off everything", roots, {250, 250}, ""},
      {"no frame drops the subtree", unframed, {15, 15}, ""},
      {"a zero frame drops the subtree", zeroed, {15, 15}, ""},
      {"a frame that is not numbers", wordy, {5, 5}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chain(filter(c.nodes, c.p)), c.want);
  }
  // A kept node keeps its own fields.
  json labelled = roots;
  labelled[0]["label"] = "Root";
  EXPECT_EQ(filter(labelled, {150, 150})[0]["label"], "Root");
}

}  // namespace
}  // namespace morvalix::tessdrive::app
