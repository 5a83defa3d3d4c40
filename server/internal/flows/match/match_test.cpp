/*
 * Builds small element trees by hand, runs selectors on them and checks which element Find
 * returns, mostly by its id. Tables of cases pin down the field conditions, visibility, the edge
 * rules of above and below and the distance rule of near, and a randomised test then compares Find
 * with a slow second implementation in the namespace literal. The remaining tests cover Validate's
 * descent into nested selectors, and Clone, equality and the JSON form of a node. The helpers at
 * the top keep no state between calls, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "server/internal/flows/match/match.h"

namespace morvalix::flows::match {
namespace {

using flowfile::Selector;

// Sets visible because a Node starts out invisible and Find would skip it with its subtree. The
// children list stays absent, not empty.
Node node(std::string text, Frame frame = {}, std::string id = {}) {
  Node n;
  n.text = std::move(text);
  n.id = std::move(id);
  n.frame = frame;
  n.enabled = true;
  n.visible = true;
  return n;
}

// The root is an element of the searched list too, but its empty text keeps it out of the matches
// of a selector that asks for a text.
Node screen(std::vector<Node> children) {
  Node root = node("", {0, 0, 1280, 800});
  root.type = "RootWebArea";
  root.children = std::move(children);
  return root;
}

Selector text(std::string t) {
  Selector s;
  s.text = std::move(t);
  return s;
}

// Takes the selector by value, so the caller's own stays usable; Validate's test nests the same
// bad selector twice.
std::shared_ptr<const Selector> nested(Selector s) { return std::make_shared<const Selector>(std::move(s)); }

// On the outermost selector the index picks among the final matches; on a nested one it narrows
// the anchors to a single node.
Selector with_index(Selector s, std::int64_t i) {
  s.index = i;
  return s;
}

// What Find returned, by id (nodes of the fixtures have distinct ids), or
// "none".
std::string found(const Node& root, const Selector& s) {
  const Node* n = Find(root, s);
  return n == nullptr ? "none" : n->id;
}

TEST(FlowMatch, FieldsAndVisibility) {
  // The button inside is visible by its own flag, so only the rule that an invisible node hides
  // its whole subtree keeps "Pay" from being found.
  Node hidden = node("", {}, "hidden");
  hidden.visible = false;
  hidden.children = std::vector<Node>{node("Pay", {}, "pay")};
  Node labelled = node("", {}, "labelled");
  labelled.label = "Login";
  Node disabled = node("Send", {}, "send");
  disabled.enabled = false;
  Node field = node("", {}, "email");
  field.type = "textbox";
  field.label = "E-mail";
  field.value = "ann@example.com";
  Node group = node("", {}, "group");
  group.children = std::vector<Node>{node("Login now", {}, "login-now"), node("Login", {}, "login")};
  // The visible nodes in document order are the screen, labelled, group, login-now, login, send,
  // email and logout. The group's children come before its later siblings, which is why "^Log"
  // gives login-now, login and logout at indexes 0, 1 and 2.
  const Node root = screen({hidden, labelled, group, disabled, field, node("Logout", {}, "logout")});

  Selector by_label;
  by_label.label = "Login";
  Selector by_id;
  by_id.id = "email";
  Selector by_type_and_label;
  by_type_and_label.type = "textbox";
  by_type_and_label.label = "E-mail";
  Selector wrong_type = by_type_and_label;
  wrong_type.type = "button";
  Selector by_value;
  by_value.text = "ann@example.com";
  Selector regex = text("^Log");
  regex.regex = true;
  Selector anywhere = text("now");
  anywhere.regex = true;
  // An unclosed group does not compile, and such a selector must match nothing rather than drop
  // its text condition.
  Selector bad = text("(");
  bad.regex = true;
  // With an empty text no pattern is compiled, so the id alone decides.
  Selector regex_without_text;
  regex_without_text.id = "send";
  regex_without_text.regex = true;
  // Each condition holds for some node, but not both for one: login-now shows "Login now", and the
  // node showing "Login" has another id.
  Selector text_and_id = text("Login");
  text_and_id.id = "login-now";

  struct Case {
    std::string name;
    Selector selector;
    std::string want;
  } cases[] = {
      {"a visible button inside an invisible container", text("Pay"), "none"},
      {"text equal as a whole, not a prefix nor the label", text("Login"), "login"},
      {"text is case-sensitive", text("login"), "none"},
      {"label", by_label, "labelled"},
      {"id", by_id, "email"},
      {"type and label together", by_type_and_label, "email"},
      {"every field must hold", wrong_type, "none"},
      {"text and id together", text_and_id, "none"},
      {"the value is not the text", by_value, "none"},
      {"a regex is found anywhere", regex, "login-now"},
      {"a regex's second match", with_index(regex, 1), "login"},
      {"a regex's third match", with_index(regex, 2), "logout"},
      {"a regex past its matches", with_index(regex, 3), "none"},
      {"an unanchored regex", anywhere, "login-now"},
      {"a regex that does not compile fits nothing", bad, "none"},
      {"a regex flag without text sets no condition", regex_without_text, "send"},
      {"a disabled element is found", text("Send"), "send"},
      {"index 1 of a single match", with_index(text("Login"), 1), "none"},
      {"a negative index", with_index(text("Login"), -1), "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(root, c.selector), c.want) << c.name;

  // The root is a node like any other, and an invisible root hides all.
  Selector root_type;
  root_type.type = "RootWebArea";
  // Compares addresses, since the result must point into the tree passed in and not at a copy.
  EXPECT_EQ(Find(root, root_type), &root);
  Node dark = root;
  dark.visible = false;
  EXPECT_EQ(found(dark, text("Login")), "none");
}

TEST(FlowMatch, AboveAndBelow) {
  // A header from 100 to 150; "touching" starts where it ends, "overlap"
  // straddles its bottom, "over" ends where it starts.
  const Node root = screen({
      node("Row", {0, 40, 100, 60}, "over"),
      node("Header", {0, 100, 100, 50}, "header"),
      node("Row", {0, 120, 100, 50}, "overlap"),
      node("Row", {0, 150, 100, 20}, "touching"),
      node("Row", {0, 300, 100, 20}, "far"),
  });
  auto below = [](Selector s, Selector anchor) {
    s.below = nested(std::move(anchor));
    return s;
  };
  auto above = [](Selector s, Selector anchor) {
    s.above = nested(std::move(anchor));
    return s;
  };
  // The anchors' bottoms are 100, 170, 170 and 320. The row "over" owns the smallest and must be
  // measured against the next, 170, which its top of 40 does not reach; "overlap" at 120 clears
  // 100 and comes first.
  Selector row_below_row = below(text("Row"), text("Row"));
  Selector header_below_header = below(text("Header"), text("Header"));
  // Below the header leaves "touching" and "far". Row 3 is "far" itself, with its top at 300, so
  // "touching", ending at 170, lies above it, while "far" has no anchor other than itself.
  Selector row_between = above(below(text("Row"), text("Header")), with_index(text("Row"), 3));

  struct Case {
    std::string name;
    Selector selector;
    std::string want;
  } cases[] = {
      {"a node whose top equals the anchor's bottom is below it", below(text("Row"), text("Header")), "touching"},
      {"the next one below", with_index(below(text("Row"), text("Header")), 1), "far"},
      {"an overlapping node is not below", with_index(below(text("Row"), text("Header")), 2), "none"},
      {"a node whose bottom equals the anchor's top is above it", above(text("Row"), text("Header")), "over"},
      {"an overlapping node is not above", with_index(above(text("Row"), text("Header")), 1), "none"},
      {"below one of several anchors", row_below_row, "overlap"},
      {"a node is not its own anchor", header_below_header, "none"},
      {"above and below both hold", row_between, "touching"},
      {"an anchor index out of range", below(text("Row"), with_index(text("Header"), 1)), "none"},
      {"an anchor that is nowhere", below(text("Row"), text("Footer")), "none"},
      {"the anchor's own index picks the anchor", below(text("Row"), with_index(text("Row"), 2)), "far"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(root, c.selector), c.want) << c.name;
}

// The centres lie at x 5, 25, 45 and 105 on one line, so the price is 20 from "first" and "second"
// and 80 from "third". Ties are kept in document order, which lets an index choose between them.
TEST(FlowMatch, Near) {
  // Two "Buy" buttons at equal distance from the price, one further away.
  const Node root = screen({
      node("Buy", {0, 0, 10, 10}, "first"),
      node("Price", {20, 0, 10, 10}, "price"),
      node("Buy", {40, 0, 10, 10}, "second"),
      node("Buy", {100, 0, 10, 10}, "third"),
      node("Buy", {200, 200, 10, 10}, "lonely"),
  });
  auto near = [](Selector s, Selector anchor) {
    s.near = nested(std::move(anchor));
    return s;
  };
  // The nearest other button is 40 away for "first" and "second", 60 for "third" and about 224 for
  // "lonely". Only the pair at 40 stays, as the smallest distance is taken over all kept nodes
  // together.
  Selector buy_near_buy = near(text("Buy"), text("Buy"));
  Selector price_near_itself = near(text("Price"), text("Price"));
  // Index 3 makes "lonely" the only anchor. It is skipped as its own anchor, and "third" is the
  // closest of the rest.
  Selector near_far_anchor = near(text("Buy"), with_index(text("Buy"), 3));

  struct Case {
    std::string name;
    Selector selector;
    std::string want;
  } cases[] = {
      {"the first of two at equal distance", near(text("Buy"), text("Price")), "first"},
      {"index 1 picks the later of the two", with_index(near(text("Buy"), text("Price")), 1), "second"},
      {"only the nearest are kept", with_index(near(text("Buy"), text("Price")), 2), "none"},
      {"a near that matches nothing leaves no match", near(text("Buy"), text("Total")), "none"},
      {"a node is not its own anchor", price_near_itself, "none"},
      {"each kept node's nearest other anchor", buy_near_buy, "first"},
      {"a chosen anchor", near_far_anchor, "third"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(root, c.selector), c.want) << c.name;
}

// The matching rules read literally, every anchor tried for every node: what
// Find, with its anchors collected once, must agree with.
namespace literal {

void flatten(const Node& n, std::vector<const Node*>& out) {
  if (!n.visible) return;
  out.push_back(&n);
  if (n.children) {
    for (const Node& c : *n.children) flatten(c, out);
  }
}

// Declared ahead because anchors and collect call each other, one level of nesting deeper each
// time.
std::vector<std::size_t> collect(const Selector& s, const std::vector<const Node*>& list);

std::vector<std::size_t> anchors(const Selector& s, const std::vector<const Node*>& list) {
  auto m = collect(s, list);
  if (!s.index) return m;
  if (*s.index < 0 || static_cast<std::size_t>(*s.index) >= m.size()) return {};
  return {m[static_cast<std::size_t>(*s.index)]};
}

// Checks only text and id among the fields, which is enough because the random selectors set no
// other field and no regex.
std::vector<std::size_t> collect(const Selector& s, const std::vector<const Node*>& list) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Node& n = *list[i];
    if (!s.text.empty() && n.text != s.text) continue;
    if (!s.id.empty() && n.id != s.id) continue;
    bool ok = true;
    if (s.above) {
      bool any = false;
      // One fitting anchor suffices. The node itself is left out, since an element of height 0 has
      // its top equal to its bottom and would otherwise lie above itself.
      for (std::size_t a : anchors(*s.above, list)) any |= a != i && list[a]->frame.y >= n.frame.y + n.frame.h;
      ok &= any;
    }
    if (s.below) {
      bool any = false;
      for (std::size_t a : anchors(*s.below, list)) any |= a != i && n.frame.y >= list[a]->frame.y + list[a]->frame.h;
      ok &= any;
    }
    if (ok) kept.push_back(i);
  }
  // Near comes last, so the smallest distance is taken only over nodes that already passed above
  // and below; a closer node that failed them does not count.
  if (!s.near) return kept;
  const auto to = anchors(*s.near, list);
  std::vector<double> d(kept.size(), std::numeric_limits<double>::infinity());
  double least = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < kept.size(); ++k) {
    for (std::size_t a : to) {
      if (a == kept[k]) continue;
      const auto p = list[kept[k]]->frame.Center(), q = list[a]->frame.Center();
      d[k] = std::min(d[k], std::hypot(p.x - q.x, p.y - q.y));
    }
    least = std::min(least, d[k]);
  }
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    // Without a usable anchor every distance is infinite and equals the least one, so the
    // finiteness check is what leaves the result empty.
    if (std::isfinite(least) && d[k] == least) out.push_back(kept[k]);
  }
  return out;
}

const Node* find(const Node& root, const Selector& s) {
  std::vector<const Node*> list;
  flatten(root, list);
  auto m = collect(s, list);
  const auto i = s.index.value_or(0);
  if (i < 0 || static_cast<std::size_t>(i) >= m.size()) return nullptr;
  return list[m[static_cast<std::size_t>(i)]];
}

}  // namespace literal

TEST(FlowMatch, RelationsAgreeWithTheRulesReadLiterally) {
  // The fixed seed repeats the same numbers on each run, so a failing round can be reproduced by
  // its number.
  std::mt19937 rng(20261229);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* texts[] = {"A", "B", "C"};
  // A lambda cannot name itself, so it is handed in as self, and the recursion needs the return
  // type spelled out. Depth 0 adds no relations, which ends it.
  auto random_selector = [&](auto& self, int depth) -> Selector {
    Selector s = text(texts[pick(3)]);
    // Indexes run from 0 to 3 and may lie past the matches, so empty anchor sets occur as well.
    if (pick(3) == 0) s.index = pick(4);
    if (depth > 0) {
      if (pick(2) == 0) s.above = nested(self(self, depth - 1));
      if (pick(2) == 0) s.below = nested(self(self, depth - 1));
      if (pick(2) == 0) s.near = nested(self(self, depth - 1));
    }
    return s;
  };
  int found_some = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<Node> rows;
    for (int i = 0; i < 12; ++i) {
      // Coarse steps of 10 and only three texts make touching edges, equal distances and several
      // anchors per selector common, which is where the two implementations could part.
      Node n = node(texts[pick(3)], {double(pick(5) * 10), double(pick(10) * 10), 10, double(pick(3) * 10)},
                    "n" + std::to_string(i));
      n.visible = pick(8) != 0;
      if (pick(4) == 0) n.children = std::vector<Node>{node(texts[pick(3)], {0, double(pick(10) * 10), 10, 10}, "c" + std::to_string(i))};
      rows.push_back(std::move(n));
    }
    const Node root = screen(std::move(rows));
    const Selector s = random_selector(random_selector, 2);
    const Node* want = literal::find(root, s);
    // Compares pointers, because many nodes share a text and the very same node must be chosen;
    // null on both sides counts as agreement.
    EXPECT_EQ(Find(root, s), want) << "round " << round;
    found_some += want != nullptr;
  }
  // The fixture must exercise both outcomes for the comparison to mean anything.
  EXPECT_GT(found_some, 30);
  EXPECT_LT(found_some, 270);
}

TEST(FlowMatch, Validate) {
  Selector bad = text("(");
  bad.regex = true;
  Selector literal = text("(");
  Selector good = text("^Log(in|out)$");
  good.regex = true;
  Selector deep = text("Buy");
  deep.near = nested(text("Price"));
  Selector deeper = text("Buy");
  // The middle selector is valid in itself, so Validate has to go through below and then above to
  // reach the bad pattern.
  Selector anchor = text("Header");
  anchor.above = nested(bad);
  deeper.below = nested(anchor);

  struct Case {
    std::string name;
    Selector selector;
    bool want;
  } cases[] = {
      {"a regex that does not compile", bad, false},
      {"the same text without regex", literal, true},
      {"a regex that compiles", good, true},
      {"nested valid selectors", deep, true},
      {"a bad regex nested in near", [&] {
         Selector s = text("Buy");
         s.near = nested(bad);
         return s;
       }(),
       false},
      {"a bad regex two levels down", deeper, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Validate(c.selector), c.want) << c.name;
}

TEST(FlowMatch, CloneComparesLikeASecondRead) {
  // Builds a new tree on each call, so equality can only come from the contents, not from shared
  // nodes.
  auto read = [] {
    Node list = node("", {0, 0, 100, 100}, "list");
    list.children = std::vector<Node>{node("One", {0, 0, 100, 10}, "one"), node("Two", {0, 10, 100, 10}, "two")};
    // "two" gets an empty list while "one" has none, the difference that Clone, equality and the
    // JSON must all preserve.
    list.children->at(1).children = std::vector<Node>{};
    return screen({list});
  };
  const Node first = read();
  const Node copy = first.Clone();
  EXPECT_EQ(copy, read());
  EXPECT_TRUE(copy.children->at(0).children->at(1).children.has_value());
  EXPECT_FALSE(copy.children->at(0).children->at(0).children.has_value());

  // Differs from the copy only in that one list being absent instead of empty.
  Node absent = read();
  absent.children->at(0).children->at(1).children.reset();
  EXPECT_FALSE(copy == absent);
  Node moved = read();
  moved.children->at(0).children->at(0).frame.y = 1;
  EXPECT_FALSE(copy == moved);

  json::Writer w;
  write(w, copy.children->at(0).children->at(0));
  // The exact string fixes the order of the members and shows an absent list written as null.
  EXPECT_EQ(w.str(),
            R"({"id":"one","text":"One","label":"","value":"","type":"","frame":{"x":0,"y":0,"w":100,"h":10},)"
            R"("enabled":true,"visible":true,"children":null})");
  json::Writer empty;
  write(empty, copy.children->at(0).children->at(1));
  EXPECT_NE(empty.str().find(R"("children":[])"), std::string::npos) << empty.str();
  // 10 + 30 * 0.5 is 25 and 20 + 40 * 0.5 is 40.
  EXPECT_EQ(Frame({10, 20, 30, 40}).Center(), (flowfile::Point{25, 40}));
}

}  // namespace
}  // namespace morvalix::flows::match
