#include "server/internal/flows/match/match.h"

#include <re2/re2.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>

namespace morvalix::flows::match {

namespace {

using List = std::vector<const Node*>;
using Positions = std::vector<std::size_t>;

// A selector with its regular expressions compiled, once per Find rather than
// once per node.
struct Compiled {
  const flowfile::Selector* selector = nullptr;
  std::unique_ptr<RE2> re;  // text as a pattern, when regex is set
  bool fits_nothing = false;  // a pattern that does not compile
  std::unique_ptr<Compiled> above, below, near;
};

std::unique_ptr<RE2> compile_pattern(const std::string& text) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return std::make_unique<RE2>(text, opts);
}

std::unique_ptr<Compiled> compile(const flowfile::Selector& s) {
  auto c = std::make_unique<Compiled>();
  c->selector = &s;
  if (s.regex && !s.text.empty()) {
    c->re = compile_pattern(s.text);
    c->fits_nothing = !c->re->ok();
  }
  if (s.above) c->above = compile(*s.above);
  if (s.below) c->below = compile(*s.below);
  if (s.near) c->near = compile(*s.near);
  return c;
}

// Pre-order, leaving out every invisible node with its whole subtree. A
// stack of its own, since a deep page must not exhaust the thread's.
List flatten(const Node& root) {
  List out;
  std::vector<const Node*> stack{&root};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (!n->visible) continue;
    out.push_back(n);
    if (n->children) {
      for (auto it = n->children->rbegin(); it != n->children->rend(); ++it) stack.push_back(&*it);
    }
  }
  return out;
}

bool fits(const Compiled& c, const Node& n) {
  const flowfile::Selector& s = *c.selector;
  if (!s.id.empty() && n.id != s.id) return false;
  if (!s.label.empty() && n.label != s.label) return false;
  if (!s.type.empty() && n.type != s.type) return false;
  if (!s.text.empty()) {
    if (c.re) return RE2::PartialMatch(n.text, *c.re);
    if (n.text != s.text) return false;
  }
  return true;
}

Positions collect(const Compiled& c, const List& list);

// The matches of a relation selector, narrowed to its index when it has one.
Positions anchors(const Compiled& c, const List& list) {
  Positions m = collect(c, list);
  const auto& index = c.selector->index;
  if (!index) return m;
  if (*index < 0 || static_cast<std::size_t>(*index) >= m.size()) return {};
  return {m[static_cast<std::size_t>(*index)]};
}

// The best value of an edge over the anchors, and the best among the others,
// so that "some anchor other than i" costs one comparison per node: only when
// i is the best anchor itself does the runner-up decide.
struct Edge {
  bool any = false, second = false;
  std::size_t best_at = 0;
  double best = 0, runner_up = 0;

  template <class Better>
  Edge(const Positions& anchors, const List& list, double (*edge)(const Node&), Better better) {
    for (std::size_t a : anchors) {
      const double v = edge(*list[a]);
      if (!any || better(v, best)) {
        if (any) {
          runner_up = best;
          second = true;
        }
        best = v;
        best_at = a;
        any = true;
      } else if (!second || better(v, runner_up)) {
        runner_up = v;
        second = true;
      }
    }
  }
  // The best edge among anchors other than i, if there is one.
  std::optional<double> except(std::size_t i) const {
    if (!any) return std::nullopt;
    if (best_at != i) return best;
    if (second) return runner_up;
    return std::nullopt;
  }
};

double top(const Node& n) { return n.frame.y; }
double bottom(const Node& n) { return n.frame.y + n.frame.h; }

Positions nearest(const Compiled& near, const List& list, const Positions& kept) {
  const Positions to = anchors(near, list);
  std::vector<double> distance(kept.size(), std::numeric_limits<double>::infinity());
  double smallest = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const flowfile::Point c = list[kept[k]]->frame.Center();
    for (std::size_t a : to) {
      if (a == kept[k]) continue;
      const flowfile::Point ac = list[a]->frame.Center();
      distance[k] = std::min(distance[k], std::hypot(c.x - ac.x, c.y - ac.y));
    }
    smallest = std::min(smallest, distance[k]);
  }
  Positions out;
  if (!std::isfinite(smallest)) return out;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (distance[k] == smallest) out.push_back(kept[k]);
  }
  return out;
}

Positions collect(const Compiled& c, const List& list) {
  if (c.fits_nothing) return {};
  // A node lies above an anchor when the anchor's top is at or below its
  // bottom, so the anchor with the greatest top decides; below, the one with
  // the smallest bottom.
  std::optional<Edge> above, below;
  if (c.above) above.emplace(anchors(*c.above, list), list, &top, [](double a, double b) { return a > b; });
  if (c.below) below.emplace(anchors(*c.below, list), list, &bottom, [](double a, double b) { return a < b; });
  Positions kept;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Node& n = *list[i];
    if (!fits(c, n)) continue;
    if (above) {
      auto t = above->except(i);
      if (!t || !(*t >= bottom(n))) continue;
    }
    if (below) {
      auto b = below->except(i);
      if (!b || !(top(n) >= *b)) continue;
    }
    kept.push_back(i);
  }
  if (c.near) return nearest(*c.near, list, kept);
  return kept;
}

bool same_children(const std::optional<std::vector<Node>>& a, const std::optional<std::vector<Node>>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

}  // namespace

Node Node::Clone() const { return *this; }

bool operator==(const Node& a, const Node& b) {
  return a.id == b.id && a.text == b.text && a.label == b.label && a.value == b.value && a.type == b.type &&
         a.frame == b.frame && a.enabled == b.enabled && a.visible == b.visible && same_children(a.children, b.children);
}

void write(json::Writer& w, const Frame& v) {
  w.begin_object();
  w.key("x").number(v.x);
  w.key("y").number(v.y);
  w.key("w").number(v.w);
  w.key("h").number(v.h);
  w.end_object();
}

void write(json::Writer& w, const Node& v) {
  w.begin_object();
  w.member("id", v.id);
  w.member("text", v.text);
  w.member("label", v.label);
  w.member("value", v.value);
  w.member("type", v.type);
  w.key("frame");
  write(w, v.frame);
  w.member("enabled", v.enabled);
  w.member("visible", v.visible);
  w.key("children");
  if (!v.children) {
    w.null();
  } else {
    w.begin_array();
    for (const Node& c : *v.children) write(w, c);
    w.end_array();
  }
  w.end_object();
}

const Node* Find(const Node& root, const flowfile::Selector& selector) {
  const List list = flatten(root);
  const auto compiled = compile(selector);
  const Positions m = collect(*compiled, list);
  const std::int64_t index = selector.index.value_or(0);
  if (index < 0 || static_cast<std::size_t>(index) >= m.size()) return nullptr;
  return list[m[static_cast<std::size_t>(index)]];
}

bool Validate(const flowfile::Selector& selector) {
  if (selector.regex && !compile_pattern(selector.text)->ok()) return false;
  for (const auto* nested : {&selector.above, &selector.below, &selector.near}) {
    if (*nested && !Validate(**nested)) return false;
  }
  return true;
}

}  // namespace morvalix::flows::match
