// The screen as a tree of elements, as a driver reads it, and the search for
// the element a selector describes. Matching is pure: Find reads the tree and
// the selector and changes neither, so any thread may call it at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "server/internal/flows/flowfile/flowfile.h"

namespace morvalix::flows::match {

// A rectangle in the driver's screen coordinates, y growing downwards.
// JSON: "x", "y", "w", "h".
struct Frame {
  double x = 0;  // left
  double y = 0;  // top
  double w = 0;
  double h = 0;

  flowfile::Point Center() const { return {x + w * 0.5, y + h * 0.5}; }
  bool operator==(const Frame&) const = default;
};

// One element of the screen; the root stands for the whole screen and its
// frame is the screen's. JSON: every member always written, "children" null
// when the list is absent.
struct Node {
  std::string id;     // the web driver's data-testid, else the DOM id
  std::string text;   // what the element shows
  std::string label;  // its accessible label
  std::string value;  // a field's content; matching does not look at it
  std::string type;   // its accessibility role
  Frame frame;
  bool enabled = false;
  bool visible = false;
  // In screen order. Absent and empty stay apart, so that two reads of the
  // same screen compare equal only when they agree on that too.
  std::optional<std::vector<Node>> children;

  // A deep copy: every children list copied, an absent one kept absent.
  Node Clone() const;
};

bool operator==(const Node& a, const Node& b);

void write(json::Writer& w, const Frame& v);
void write(json::Writer& w, const Node& v);

// The node of root that selector finds: the match at the selector's index
// (0 when it has none) among the visible elements in document order; null
// when there is none. The result points into root.
const Node* Find(const Node& root, const flowfile::Selector& selector);

// Whether the selector can be used: a regex text compiles, and so do those
// of the nested above, below and near selectors.
bool Validate(const flowfile::Selector& selector);

}  // namespace morvalix::flows::match
