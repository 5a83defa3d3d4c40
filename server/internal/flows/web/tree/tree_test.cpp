#include "server/internal/flows/web/tree/tree.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvalix::flows::web::tree {
namespace {

// A page as the three DevTools replies describe it: DOM nodes with their
// boxes in one document, and an accessibility tree whose nodes point at them
// by backend id (the DOM index plus 100, so the two never agree by chance).
class Page {
 public:
  Page() { strings_ = json::Value::array(); }

  // A DOM node; its index.
  int element(int parent, std::vector<std::pair<std::string, std::string>> attrs = {}) {
    json::Value flat = json::Value::array();
    for (auto& [k, v] : attrs) {
      flat.push_back(str(k));
      flat.push_back(str(v));
    }
    return add(parent, 1, -1, flat);
  }
  int text(int parent, const std::string& value) { return add(parent, 3, str(value), nullptr); }
  void box(int node, json::Value bounds, const std::string& visibility = "visible") {
    index_.push_back(node);
    bounds_.push_back(std::move(bounds));
    styles_.push_back(json::Value::array({str(visibility)}));
  }
  // An accessibility node over the DOM node (-1: none); its id.
  std::string ax(int node, const std::string& role, json::Value name = nullptr, json::Value extra = {}) {
    const std::string id = std::to_string(ax_.size() + 1);
    json::Value n{{"nodeId", id}, {"childIds", json::Value::array()}, {"ignored", false}};
    if (node >= 0) n["backendDOMNodeId"] = node + 100;
    n["role"] = {{"type", "role"}, {"value", role}};
    if (!name.is_null()) n["name"] = {{"type", "computedString"}, {"value", name}};
    if (extra.is_object()) n.update(extra);
    ax_.push_back(std::move(n));
    return id;
  }
  void child(const std::string& parent, const std::string& id) {
    ax_[std::stoul(parent) - 1]["childIds"].push_back(id);
  }

  json::Value metrics(double css_w = 1280, double css_h = 800, double scale = 1) const {
    return {{"cssLayoutViewport", {{"clientWidth", css_w}, {"clientHeight", css_h}}},
            {"layoutViewport", {{"clientWidth", css_w * scale}, {"clientHeight", css_h * scale}}}};
  }
  json::Value snapshot(double scroll_y = 0) {
    json::Value doc{{"frameId", str("main")},
                    {"scrollOffsetX", 0},
                    {"scrollOffsetY", scroll_y},
                    {"nodes",
                     {{"backendNodeId", backend_},
                      {"attributes", attributes_},
                      {"parentIndex", parents_},
                      {"nodeType", types_},
                      {"nodeValue", values_}}},
                    {"layout", {{"nodeIndex", index_}, {"bounds", bounds_}, {"styles", styles_}}}};
    json::Value out{{"strings", strings_}, {"documents", json::Value::array({doc})}};
    for (const auto& d : extra_docs_) out["documents"].push_back(d);
    return out;
  }
  json::Value accessibility() const { return {{"nodes", ax_}}; }
  match::Node tree(double scroll_y = 0, double scale = 1) {
    return Assemble(metrics(1280, 800, scale), snapshot(scroll_y), accessibility());
  }

  std::vector<json::Value> extra_docs_;

 private:
  int str(const std::string& s) {
    strings_.push_back(s);
    return static_cast<int>(strings_.size()) - 1;
  }
  int add(int parent, int type, int value, json::Value attrs) {
    const int i = static_cast<int>(parents_.size());
    backend_.push_back(i + 100);
    parents_.push_back(parent);
    types_.push_back(type);
    values_.push_back(value);
    attributes_.push_back(std::move(attrs));
    return i;
  }

  json::Value strings_;
  json::Value backend_ = json::Value::array(), parents_ = json::Value::array(), types_ = json::Value::array(),
              values_ = json::Value::array(), attributes_ = json::Value::array();
  json::Value index_ = json::Value::array(), bounds_ = json::Value::array(), styles_ = json::Value::array();
  json::Value ax_ = json::Value::array();
};

json::Value bounds(double x, double y, double w, double h) { return json::Value::array({x, y, w, h}); }

// The root's children, or an empty list.
std::vector<match::Node> kids(const match::Node& n) { return n.children.value_or(std::vector<match::Node>{}); }

// A root web area over a body: the elements of each case hang under it.
struct Body {
  Page page;
  int body = -1;
  std::string web;
  Body() {
    body = page.element(-1);
    page.box(body, bounds(0, 0, 1280, 3000));
    web = page.ax(-1, "RootWebArea");
  }
  // A button with a box and its accessibility node under the web area.
  std::string button(const std::string& label, json::Value box, int parent = -1, const std::string& visibility = "visible",
                     std::vector<std::pair<std::string, std::string>> attrs = {}) {
    const int el = page.element(parent < 0 ? body : parent, std::move(attrs));
    page.text(el, label);
    page.box(el, std::move(box), visibility);
    const std::string id = page.ax(el, "button", label);
    page.child(web, id);
    return id;
  }
};

TEST(WebTree, TheRootIsTheViewportAndBoxesComeInItsCSSPixels) {
  Body b;
  b.button("Low", bounds(10, 500, 100, 40));
  auto scrolled = b.page.tree(300);
  EXPECT_EQ(scrolled.type, "screen");
  EXPECT_EQ(scrolled.frame, (match::Frame{0, 0, 1280, 800}));
  EXPECT_TRUE(scrolled.enabled && scrolled.visible);
  ASSERT_EQ(kids(scrolled).size(), 1u);
  EXPECT_EQ(kids(scrolled)[0].frame, (match::Frame{10, 200, 100, 40}));

  // Twice the device pixels: every box of the snapshot is halved.
  auto halved = b.page.tree(0, 2);
  ASSERT_EQ(kids(halved).size(), 1u);
  EXPECT_EQ(kids(halved)[0].frame, (match::Frame{5, 250, 50, 20}));
  EXPECT_EQ(halved.frame, (match::Frame{0, 0, 1280, 800}));

  // The root follows the viewport the browser reports.
  auto small = Assemble(b.page.metrics(640, 400), b.page.snapshot(), b.page.accessibility());
  EXPECT_EQ(small.frame, (match::Frame{0, 0, 640, 400}));
}

TEST(WebTree, OnlyWhatTheViewportShowsStaysAndHiddenParentsGiveWayToTheirChildren) {
  struct Case {
    const char* name;
    json::Value box;
    std::string visibility = "visible";
  };
  const std::vector<Case> cases{
      {"above", bounds(10, -50, 100, 50)},      {"left of", bounds(-100, 10, 100, 40)},
      {"at the right edge", bounds(1280, 10, 50, 40)}, {"at the bottom edge", bounds(10, 800, 50, 40)},
      {"beyond the bottom", bounds(10, 900, 50, 40)},  {"hidden", bounds(10, 10, 100, 40), "hidden"},
      {"no width", bounds(10, 10, 0, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Body b;
    const std::string outer = b.button("Outer", c.box, -1, c.visibility);
    // A visible child inside the box that is left out.
    const int inner_el = b.page.element(b.body);
    b.page.text(inner_el, "Inner");
    b.page.box(inner_el, bounds(20, 20, 30, 30));
    const std::string inner = b.page.ax(inner_el, "link", "Inner");
    b.page.child(outer, inner);
    auto t = b.page.tree();
    ASSERT_EQ(kids(t).size(), 1u);
    EXPECT_EQ(kids(t)[0].label, "Inner");
    EXPECT_FALSE(kids(t)[0].children.has_value());
  }
  // Reaching one pixel into the viewport is enough.
  Body b;
  b.button("Edge", bounds(-99, -39, 100, 40));
  ASSERT_EQ(kids(b.page.tree()).size(), 1u);
}

TEST(WebTree, TextsLabelsValuesIdentifiersAndStates) {
  Body b;
  // Text beneath an element joins in document order, trimmed at its ends only.
  const int para = b.page.element(b.body);
  b.page.text(para, "  Hello ");
  const int em = b.page.element(para);
  b.page.text(em, "big");
  b.page.text(para, " world  ");
  b.page.box(para, bounds(0, 0, 400, 20));
  b.page.child(b.web, b.page.ax(para, "paragraph"));

  // A button with only an aria-label.
  const int icon = b.page.element(b.body, {{"aria-label", "Close"}});
  b.page.box(icon, bounds(0, 30, 20, 20));
  b.page.child(b.web, b.page.ax(icon, "button", "Close"));

  // A text field holding "abc".
  const int field = b.page.element(b.body, {{"id", "email"}});
  b.page.box(field, bounds(0, 60, 200, 20));
  b.page.child(b.web, b.page.ax(field, "textbox", "Email", {{"value", {{"type", "string"}, {"value", "abc"}}}}));

  // data-testid over id in either order; an empty one gives way to the id.
  const int both = b.page.element(b.body, {{"id", "plain"}, {"data-testid", "tested"}, {"id", "later"}});
  b.page.box(both, bounds(0, 90, 20, 20));
  b.page.child(b.web, b.page.ax(both, "generic", nullptr, {{"ignored", true}}));
  const int empty = b.page.element(b.body, {{"data-testid", ""}, {"id", "fallback"}});
  b.page.box(empty, bounds(0, 120, 20, 20));
  b.page.child(b.web, b.page.ax(empty, "button", "E"));

  // Disabled; and a number as the value, which is no text.
  const int off = b.page.element(b.body);
  b.page.text(off, "Send");
  b.page.box(off, bounds(0, 150, 60, 20));
  b.page.child(b.web, b.page.ax(off, "button", "Send",
                                {{"properties", json::Value::array({{{"name", "focusable"}, {"value", {{"value", true}}}},
                                                                    {{"name", "disabled"}, {"value", {{"value", true}}}}})},
                                 {"value", {{"type", "number"}, {"value", 3}}}}));

  // An ignored node without an identifier goes, its children stay.
  const int wrap = b.page.element(b.body);
  b.page.box(wrap, bounds(0, 200, 300, 100));
  const std::string wrap_ax = b.page.ax(wrap, "generic", nullptr, {{"ignored", true}});
  b.page.child(b.web, wrap_ax);
  const int inside = b.page.element(wrap);
  b.page.text(inside, "Inside");
  b.page.box(inside, bounds(0, 210, 50, 20));
  b.page.child(wrap_ax, b.page.ax(inside, "button", "Inside"));

  auto t = b.page.tree();
  auto k = kids(t);
  ASSERT_EQ(k.size(), 7u);
  EXPECT_EQ(k[0].text, "Hello big world");
  EXPECT_EQ(k[0].type, "paragraph");
  EXPECT_EQ(k[1].label, "Close");
  EXPECT_EQ(k[1].text, "Close");
  EXPECT_EQ(k[2].text, "");
  EXPECT_EQ(k[2].value, "abc");
  EXPECT_EQ(k[2].id, "email");
  EXPECT_EQ(k[3].id, "tested");  // kept though ignored: it has an identifier
  EXPECT_EQ(k[4].id, "fallback");
  EXPECT_TRUE(k[4].enabled);
  EXPECT_FALSE(k[5].enabled);
  EXPECT_EQ(k[5].value, "");
  EXPECT_EQ(k[6].label, "Inside");
}

TEST(WebTree, OnlyTheMainDocumentCountsAndMalformedEntriesArePassedOver) {
  Body b;
  b.button("Main", bounds(0, 0, 50, 20));
  // An iframe's document, whose nodes the main frame's tree never names.
  b.page.extra_docs_.push_back({{"frameId", 0},
                                {"nodes", {{"backendNodeId", {900}}, {"parentIndex", {-1}}, {"nodeType", {1}}}},
                                {"layout", {{"nodeIndex", {0}}, {"bounds", {bounds(0, 0, 50, 50)}}}}});
  b.page.child(b.web, b.page.ax(800, "button", "Framed"));
  // Bounds of three numbers, or text where a number goes.
  b.button("Short", json::Value::array({0, 0, 10}));
  b.button("Words", json::Value::array({0, 0, "ten", 10}));
  auto snap = b.page.snapshot();
  auto& layout = snap["documents"][0]["layout"];
  // Layout entries of nodes that do not exist, and an ax child id that does not either.
  layout["nodeIndex"].push_back(99);
  layout["nodeIndex"].push_back(-3);
  layout["bounds"].push_back(bounds(0, 0, 10, 10));
  layout["bounds"].push_back(bounds(0, 0, 10, 10));
  auto ax = b.page.accessibility();
  ax["nodes"][0]["childIds"].push_back("404");
  ax["nodes"][0]["childIds"].push_back(7);
  auto t = Assemble(b.page.metrics(), snap, ax);
  auto k = kids(t);
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k[0].label, "Main");

  // No documents, or no accessibility nodes: a bare screen.
  EXPECT_FALSE(Assemble(b.page.metrics(), {{"documents", json::Value::array()}}, ax).children.has_value());
  EXPECT_FALSE(FirstFrame({{"documents", json::Value::array()}}).has_value());
  EXPECT_EQ(FirstFrame(b.page.snapshot()), "main");
  EXPECT_FALSE(Assemble(b.page.metrics(), snap, {{"nodes", json::Value::array()}}).children.has_value());
}

TEST(WebTree, AReplyThatLoopsEndsInsteadOfRecursingForEver) {
  Body b;
  const std::string a = b.button("A", bounds(0, 0, 50, 20));
  b.page.child(a, b.web);
  auto t = b.page.tree();
  ASSERT_EQ(kids(t).size(), 1u);
  EXPECT_EQ(kids(t)[0].label, "A");
}

}  // namespace
}  // namespace morvalix::flows::web::tree
