// A YAML text as a tree of nodes, read through libyaml's event API: every
// node keeps its kind, its resolved tag, its text and style, its children and
// where it starts (one-based line and column). libyaml's document loader
// cannot serve here: it resolves aliases out of sight and resolves no tags.
// Plain scalars resolve as YAML 1.2's core schema; a plain scalar of the
// timestamp form is kept with that tag, so that the reader of the tree can
// refuse it. Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::flows::flowfile {

// Collections nested deeper than this are not built: the tree is walked
// recursively, and libyaml itself has no limit.
inline constexpr int kMaxNesting = 256;

enum class NodeKind {
  scalar,
  sequence,
  mapping,
  alias,     // text: the anchor's name
  too_deep,  // a node past kMaxNesting, left out with everything inside it
};

enum class Tag {
  null,
  boolean,
  integer,
  floating,
  string,
  sequence,
  mapping,
  timestamp,  // a plain scalar such as 2024-01-01 or 2024-01-01 10:00:00
  other,      // an explicit tag outside the core schema (!!binary, !custom); Node::tag holds it
};

enum class Style {
  any,  // aliases and nodes left out
  plain,
  single_quoted,
  double_quoted,
  literal,
  folded,
  block,  // a block sequence or mapping
  flow,   // [a, b] or {a: b}
};

struct Node {
  NodeKind kind = NodeKind::scalar;
  Tag tag = Tag::null;
  Style style = Style::any;
  std::string text;                // a scalar's value
  std::string explicit_tag;        // the tag as written, in full ("tag:yaml.org,2002:binary"), when one was
  std::vector<Node> children;      // a sequence's items; a mapping's keys and values, one after the other
  int line = 0, column = 0;        // where the node starts, one-based
};

// The one document of data as a tree. Refusals are "flow_parse_error" errors
// of flowfile.h for file: a syntax error at libyaml's mark (one-based; 1 where it
// has none), and an empty text, or a second document, at line 1, column 1.
Result<Node> ReadYAML(std::string_view file, std::string_view data);

// The core tag of a plain scalar's text.
Tag ResolvePlain(std::string_view text);

// The native value of a scalar whose tag is null, boolean, integer, float or
// string; none for any other tag, or for a text that its tag cannot read
// (!!int abc, an integer beyond 64 bits, a float beyond a double's range).
std::optional<json::Ordered> ScalarValue(const Node& n);

}  // namespace morvalix::flows::flowfile
