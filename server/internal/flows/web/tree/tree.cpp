/*
 * Joins three DevTools replies into one tree of match nodes. metadata reduces the DOM snapshot to
 * a map from backend node id to text, identifier and box; AppendDocuments scales those boxes and
 * narrows their visibility to the viewport; Hierarchy then walks the accessibility nodes and keeps
 * those whose DOM entry is still visible. Measure has to run before AppendDocuments, because it
 * sets the root frame that boxes are tested against and gives their scale. The small JSON readers
 * answer absent or mistyped members with empty defaults.
 */
#include "server/internal/flows/web/tree/tree.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace morvalix::flows::web::tree {

namespace {

constexpr int kTextNode = 3;

// What the DOM snapshot says of one element that has a box.
struct DOMNode {
  std::string text;
  std::string id;
  // Filled by metadata in snapshot units with the scroll offset taken off, then rescaled in place
  // to CSS pixels by AppendDocuments.
  match::Frame frame;
  bool visible = false;
};

using DOMNodes = std::unordered_map<std::int64_t, DOMNode>;

// An absent key or a non-object gives a shared null value, so lookups can be chained without
// checks. Otherwise the reference points into v, which must outlive it.
const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value none;
  if (!v.is_object()) return none;
  auto it = v.find(key);
  return it == v.end() ? none : *it;
}

const json::Value& at(const json::Value& list, std::size_t i) {
  static const json::Value none;
  if (!list.is_array() || i >= list.size()) return none;
  return list[i];
}

double number(const json::Value& v, double otherwise = 0) { return v.is_number() ? v.get<double>() : otherwise; }

std::int64_t integer(const json::Value& v, std::int64_t otherwise) {
  return v.is_number_integer() ? v.get<std::int64_t>() : otherwise;
}

std::string text_of(const json::Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The snapshot's strings are indexes into its table; a bad index is no text.
class Strings {
 public:
  explicit Strings(const json::Value& table) : table_(table) {}
  std::string operator()(const json::Value& index) const {
    const std::int64_t i = integer(index, -1);
    if (i < 0 || !table_.is_array() || static_cast<std::size_t>(i) >= table_.size()) return {};
    return text_of(table_[static_cast<std::size_t>(i)]);
  }

 private:
  // Held by reference, so the snapshot reply must outlive this reader.
  const json::Value& table_;
};

std::string trim(const std::string& s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto from = s.find_first_not_of(kSpace);
  if (from == std::string::npos) return {};
  return s.substr(from, s.find_last_not_of(kSpace) - from + 1);
}

// Each node's text: all the text beneath it in document order. The snapshot
// lists parents before their children, so one walk from the end that puts
// every node's text in front of its parent's carries each text up to all its
// ancestors. The texts are built back to front, so each of those fronts is
// an append and a page's worth of text is not copied again at every node.
std::vector<std::string> documentTexts(const json::Value& nodes, const Strings& str, std::size_t count) {
  std::vector<std::string> reversed(count);
  const json::Value& types = member(nodes, "nodeType");
  const json::Value& values = member(nodes, "nodeValue");
  const json::Value& parents = member(nodes, "parentIndex");
  for (std::size_t i = count; i-- > 0;) {
    if (integer(at(types, i), 0) == kTextNode) {
      const std::string v = str(at(values, i));
      // Text nodes "ab" and "cd" of one parent are met last first, fill the parent's buffer with
      // "dcba", and the final reversal gives "abcd". Reversing bytes twice also restores
      // multi-byte characters.
      reversed[i].append(v.rbegin(), v.rend());
    }
    const std::int64_t p = integer(at(parents, i), -1);
    // A top node's -1 fails the range test, and a node named as its own parent must not have its
    // text doubled.
    if (p >= 0 && static_cast<std::size_t>(p) < count && static_cast<std::size_t>(p) != i) {
      reversed[p] += reversed[i];
    }
  }
  std::vector<std::string> texts(count);
  // Trimming waits until here so that spaces between inner pieces survive: "  Hello ", "big" and "
  // world  " give "Hello big world".
  for (std::size_t i = 0; i < count; ++i) texts[i] = trim(std::string(reversed[i].rbegin(), reversed[i].rend()));
  return texts;
}

// Two sets of parallel arrays meet here: those under "nodes" are indexed by node, those under
// "layout" by layout entry k, and nodeIndex leads from k to the node. A node without a layout
// entry gets no record.
DOMNodes metadata(const json::Value& doc, const Strings& str) {
  const json::Value& nodes = member(doc, "nodes");
  const json::Value& backend = member(nodes, "backendNodeId");
  const std::size_t count = backend.is_array() ? backend.size() : 0;
  const auto texts = documentTexts(nodes, str, count);
  const json::Value& attributes = member(nodes, "attributes");
  const json::Value& layout = member(doc, "layout");
  const json::Value& indexes = member(layout, "nodeIndex");
  const json::Value& bounds = member(layout, "bounds");
  const json::Value& styles = member(layout, "styles");
  const double sx = number(member(doc, "scrollOffsetX")), sy = number(member(doc, "scrollOffsetY"));

  DOMNodes out;
  const std::size_t entries = indexes.is_array() ? indexes.size() : 0;
  for (std::size_t k = 0; k < entries; ++k) {
    const std::int64_t i = integer(indexes[k], -1);
    if (i < 0 || static_cast<std::size_t>(i) >= count) continue;
    const json::Value& box = at(bounds, k);
    if (!box.is_array() || box.size() != 4) continue;
    bool numbers = true;
    for (const auto& n : box) numbers = numbers && n.is_number();
    if (!numbers) continue;
    const auto idx = static_cast<std::size_t>(i);

    DOMNode d;
    const double w = box[2].get<double>(), h = box[3].get<double>();
    d.visible = w > 0 && h > 0;
    // Snapshot boxes are measured from the document's origin; taking off the scroll gives viewport
    // positions. A box at y 500 on a page scrolled by 300 lands at 200.
    d.frame = {box[0].get<double>() - sx, box[1].get<double>() - sy, w, h};
    d.text = texts[idx];
    const json::Value& style = at(styles, k);
    // style[0] is the visibility because Read requests that one computed style; a longer request
    // must keep it first. Without styles the size test alone decides.
    if (style.is_array() && !style.empty()) d.visible = d.visible && str(style[0]) == "visible";
    const json::Value& attrs = at(attributes, idx);
    if (attrs.is_array()) {
      // Names and values alternate in one flat list; testing a + 1 leaves out a last name that has
      // no value.
      for (std::size_t a = 0; a + 1 < attrs.size(); a += 2) {
        const std::string name = str(attrs[a]);
        if (name == "data-testid") {
          std::string v = str(attrs[a + 1]);
          // A non-empty data-testid ends the search and beats an id on either side of it; an empty
          // one lets the id stand.
          if (!v.empty()) {
            d.id = std::move(v);
            break;
          }
        } else if (name == "id") {
          d.id = str(attrs[a + 1]);
        }
      }
    }
    const std::int64_t id = integer(backend[idx], 0);
    out.insert_or_assign(id, std::move(d));
  }
  return out;
}

// The value of an accessibility value record when it is a string.
std::string ax_string(const json::Value& ax_value) { return text_of(member(ax_value, "value")); }

match::Node node(const DOMNode& d, const json::Value& ax) {
  match::Node n;
  n.enabled = true;
  n.id = d.id;
  n.label = ax_string(member(ax, "name"));
  n.type = ax_string(member(ax, "role"));
  n.value = ax_string(member(ax, "value"));
  n.frame = d.frame;
  n.visible = d.visible;
  // What a field holds is its value, not its text.
  if (n.type != "textbox" && n.type != "searchbox" && n.type != "combobox") n.text = d.text.empty() ? n.label : d.text;
  const json::Value& props = member(ax, "properties");
  if (props.is_array()) {
    for (const auto& p : props) {
      if (text_of(member(p, "name")) != "disabled") continue;
      // The property's value is itself a record, hence the two lookups. Anything but a boolean
      // true leaves the node enabled.
      const json::Value& v = member(member(p, "value"), "value");
      if (v.is_boolean() && v.get<bool>()) n.enabled = false;
    }
  }
  return n;
}

class Hierarchy {
 public:
  Hierarchy(const json::Value& nodes, const DOMNodes& dom) : nodes_(nodes), dom_(dom) {
    for (std::size_t i = 0; i < nodes.size(); ++i) by_id_.emplace(text_of(member(nodes[i], "nodeId")), i);
    open_.assign(nodes.size(), false);
  }

  // Gives the subtree of one accessibility node as a list: a single node holding its kept
  // descendants or, when the node itself is dropped, those descendants, which the caller splices
  // in at the same place. An unknown id gives an empty list.
  std::vector<match::Node> children(const std::string& id) {
    std::vector<match::Node> out;
    auto it = by_id_.find(id);
    // A node met again on its own path would loop for ever: a broken reply.
    if (it == by_id_.end() || open_[it->second]) return out;
    const json::Value& ax = nodes_[it->second];
    open_[it->second] = true;
    const json::Value& child_ids = member(ax, "childIds");
    if (child_ids.is_array()) {
      for (const auto& c : child_ids) {
        auto more = children(text_of(c));
        out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      }
    }
    // Cleared on the way out, so open_ marks only the current path and a node named by two parents
    // can appear under both.
    open_[it->second] = false;

    auto d = dom_.find(integer(member(ax, "backendDOMNodeId"), -1));
    const bool ignored = member(ax, "ignored").is_boolean() && member(ax, "ignored").get<bool>();
    if (d == dom_.end() || !d->second.visible || (ignored && d->second.id.empty())) return out;
    match::Node n = node(d->second, ax);
    // A leaf keeps children unset instead of holding an empty list.
    if (!out.empty()) n.children = std::move(out);
    std::vector<match::Node> one;
    one.push_back(std::move(n));
    return one;
  }

 private:
  const json::Value& nodes_;
  const DOMNodes& dom_;
  std::unordered_map<std::string, std::size_t> by_id_;
  std::vector<bool> open_;
};

std::vector<match::Node> hierarchy(const json::Value& ax, const DOMNodes& dom) {
  const json::Value& nodes = member(ax, "nodes");
  if (!nodes.is_array() || nodes.empty()) return {};
  Hierarchy h(nodes, dom);
  // The first node is taken as the root; nodes that childIds do not reach from it are left out.
  return h.children(text_of(member(nodes[0], "nodeId")));
}

const json::Value* first_document(const json::Value& snapshot) {
  const json::Value& docs = member(snapshot, "documents");
  if (!docs.is_array() || docs.empty()) return nullptr;
  return &docs[0];
}

}  // namespace

match::Node Screen() {
  match::Node root;
  root.type = "screen";
  root.frame = {0, 0, kScreenWidth, kScreenHeight};
  root.enabled = true;
  root.visible = true;
  return root;
}

Scale Measure(match::Node& root, const json::Value& metrics) {
  const json::Value& css = member(metrics, "cssLayoutViewport");
  const json::Value& layout = member(metrics, "layoutViewport");
  const double cw = number(member(css, "clientWidth")), ch = number(member(css, "clientHeight"));
  root.frame = {0, 0, cw, ch};
  // A reply without the layout viewport leaves the boxes as they are.
  const double lw = number(member(layout, "clientWidth")), lh = number(member(layout, "clientHeight"));
  // A CSS width of 1280 over a layout width of 2560 gives 0.5, which halves the boxes.
  return {lw > 0 ? cw / lw : 1, lh > 0 ? ch / lh : 1};
}

std::optional<std::string> FirstFrame(const json::Value& snapshot) {
  const json::Value* doc = first_document(snapshot);
  if (doc == nullptr) return std::nullopt;
  // The frame id is a string index too. A bad one gives an empty string; nullopt is kept for a
  // snapshot without documents.
  return Strings(member(snapshot, "strings"))(member(*doc, "frameId"));
}

void AppendDocuments(match::Node& root, Scale scale, const json::Value& snapshot, const json::Value& ax) {
  const json::Value* doc = first_document(snapshot);
  if (doc == nullptr) return;
  DOMNodes dom = metadata(*doc, Strings(member(snapshot, "strings")));
  const double width = root.frame.w, height = root.frame.h;
  for (auto& [id, d] : dom) {
    match::Frame& f = d.frame;
    f = {f.x * scale.x, f.y * scale.y, f.w * scale.x, f.h * scale.y};
    // The edges are strict: in a viewport 1280 wide a box starting at 1280 is out, while one at
    // -99 with width 100 reaches 1 and is in.
    d.visible = d.visible && f.x + f.w > 0 && f.y + f.h > 0 && f.x < width && f.y < height;
  }
  auto children = hierarchy(ax, dom);
  if (!children.empty()) root.children = std::move(children);
}

match::Node Assemble(const json::Value& metrics, const json::Value& snapshot, const json::Value& ax) {
  match::Node root = Screen();
  const Scale scale = Measure(root, metrics);
  AppendDocuments(root, scale, snapshot, ax);
  return root;
}

Result<void> Read(const Context& ctx, browser::page::Client& page, match::Node& root) {
  auto metrics = page.Do(ctx, "Page.getLayoutMetrics");
  if (!metrics) return fail(metrics.error());
  const Scale scale = Measure(root, *metrics);
  auto snapshot = page.Do(ctx, "DOMSnapshot.captureSnapshot", {{"computedStyles", json::Value::array({"visibility"})}});
  if (!snapshot) return fail(snapshot.error());
  const auto frame = FirstFrame(*snapshot);
  // A snapshot without documents counts as success: root keeps its measured frame and no children.
  if (!frame) return {};
  auto ax = page.Do(ctx, "Accessibility.getFullAXTree", {{"frameId", *frame}});
  if (!ax) return fail(ax.error());
  AppendDocuments(root, scale, *snapshot, *ax);
  return {};
}

}  // namespace morvalix::flows::web::tree
