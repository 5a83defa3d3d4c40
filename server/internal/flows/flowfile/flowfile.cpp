/*
 * Reads a YAML flow file into a Flow and checks single steps again after expansion. Parse works in
 * stages: text to node tree, tree to JSON, JSON against the schema, then JSON to records. The tree
 * is kept to the end because the JSON has no positions; errors and steps take their line and
 * column from its nodes. NewParser compiles the schema twice, as a whole for Parse and as its step
 * fragment for ValidateStep. The readers after the schema check still test types, so a mismatch
 * becomes an error and not a bad access.
 */
#include "server/internal/flows/flowfile/flowfile.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <utility>

#include "common/jsonread/parse.h"
#include "server/internal/flows/flowfile/format/format.h"
#include "server/internal/flows/flowfile/tree.h"

namespace morvalix::flows::flowfile {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A mapping holds at most this many keys before its repeats are found
// through a set rather than by comparing each key with those before it.
constexpr std::size_t kLinearKeys = 16;

// The tree as a JSON value under the flow format's YAML subset; the first
// refusal is "flow_parse_error" at its node. Numbers without a JSON text
// (infinities, NaN) pass here, noted, because the schema is checked first.
class Converter {
 public:
  // Keeps a view of the name, so the text behind it must outlive the converter.
  explicit Converter(std::string_view file) : file_(file) {}

  Result<json::Ordered> convert(const Node& n) {
    switch (n.kind) {
      case NodeKind::sequence: {
        // A tag that does not fit the kind of node, as an explicit tag can cause, is refused
        // rather than reinterpreted.
        if (n.tag != Tag::sequence) return fail(at(n));
        json::Ordered out = json::Ordered::array();
        auto& items = out.get_ref<json::Ordered::array_t&>();
        items.reserve(n.children.size());
        for (const auto& child : n.children) {
          auto v = convert(child);
          if (!v) return v;
          items.push_back(std::move(*v));
        }
        return out;
      }
      case NodeKind::mapping: {
        if (n.tag != Tag::mapping) return fail(at(n));
        json::Ordered out = json::Ordered::object();
        // Appended directly: the object's own insert looks for the key
        // first, which is quadratic over a large mapping; repeats are found
        // here instead.
        auto& members = out.get_ref<json::Ordered::object_t&>();
        // Children alternate between key and value, so a mapping with three keys has six of them.
        const std::size_t count = n.children.size() / 2;
        members.reserve(count);
        // Holds views into the keys of the tree, which stays unchanged meanwhile, so no key text
        // is copied.
        std::unordered_set<std::string_view> seen;
        for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
          const Node& key = n.children[i];
          // Keys must be strings, so a number or a list as a key is refused. A plain << would be
          // YAML's merge key and is refused too, while a quoted "<<" is an ordinary name.
          if (key.kind != NodeKind::scalar || key.tag != Tag::string || (key.style == Style::plain && key.text == "<<")) {
            return fail(at(key));
          }
          bool repeated = false;
          // Both ways find the same repeats. Sixteen keys need at most 120 comparisons, less work
          // than filling a set.
          if (count <= kLinearKeys) {
            for (std::size_t j = 0; j < i && !repeated; j += 2) repeated = n.children[j].text == key.text;
          } else {
            repeated = !seen.insert(key.text).second;
          }
          // The error points at the second occurrence, and comes before anything wrong in that
          // key's value.
          if (repeated) return fail(at(key));
          auto v = convert(n.children[i + 1]);
          if (!v) return v;
          members.emplace_back(key.text, std::move(*v));
        }
        return out;
      }
      case NodeKind::scalar: {
        auto v = ScalarValue(n);
        if (!v) return fail(at(n));
        // The flag is never cleared, so one such number anywhere in the file is enough for Parse
        // to refuse it.
        if (v->is_number_float() && !encodable(*v)) non_finite = true;
        return std::move(*v);
      }
      default:  // an alias, or a node nested too deeply
        return fail(at(n));
    }
  }

  bool non_finite = false;

 private:
  morvalix::Error at(const Node& n) const { return make_error(ErrParse, std::string(file_), n.line, n.column); }

  std::string_view file_;
};

// The same value with every object's members in key order, as the generic
// argument of a step is kept.
json::Ordered key_ordered(const json::Ordered& v) {
  if (v.is_array()) {
    json::Ordered out = json::Ordered::array();
    for (const auto& item : v) out.push_back(key_ordered(item));
    return out;
  }
  if (!v.is_object()) return v;
  // Pointers into v are sorted, so values are copied once, straight into their final place. v must
  // not change meanwhile.
  std::vector<std::pair<const std::string*, const json::Ordered*>> members;
  members.reserve(v.size());
  for (const auto& [k, m] : v.items()) members.emplace_back(&k, &m);
  std::ranges::sort(members, [](const auto& a, const auto& b) { return *a.first < *b.first; });
  json::Ordered out = json::Ordered::object();
  auto& dst = out.get_ref<json::Ordered::object_t&>();
  dst.reserve(members.size());
  for (const auto& [k, m] : members) dst.emplace_back(*k, key_ordered(*m));
  return out;
}

// The most specific refusal of a tree: a leaf is its own answer; of the
// answers of the causes, the one with the longest location wins, then the
// one whose location joined with "/" sorts first, then the earlier one.
const jsonschema::ValidationError& most_specific(const jsonschema::ValidationError& e) {
  if (e.causes.empty()) return e;
  const jsonschema::ValidationError* best = nullptr;
  std::string best_joined;
  for (const auto& cause : e.causes) {
    const auto& candidate = most_specific(cause);
    std::string joined;
    for (std::size_t i = 0; i < candidate.instance_location.size(); ++i) {
      if (i > 0) joined += '/';
      joined += candidate.instance_location[i];
    }
    if (best == nullptr || candidate.instance_location.size() > best->instance_location.size() ||
        (candidate.instance_location.size() == best->instance_location.size() && joined < best_joined)) {
      best = &candidate;
      best_joined = std::move(joined);
    }
  }
  return *best;
}

// The node a location leads to, as far as it leads.
const Node& walk(const Node& root, const std::vector<std::string>& location) {
  const Node* n = &root;
  for (const auto& token : location) {
    const Node* next = nullptr;
    if (n->kind == NodeKind::mapping) {
      for (std::size_t i = 0; i + 1 < n->children.size(); i += 2) {
        if (n->children[i].text == token) {
          next = &n->children[i + 1];
          break;
        }
      }
    } else if (n->kind == NodeKind::sequence) {
      std::size_t index = 0;
      const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      // The whole token must be a number within the list; something like "1x" stops the walk
      // instead of being read as 1.
      if (ec == std::errc() && end == token.data() + token.size() && index < n->children.size()) {
        next = &n->children[index];
      }
    }
    if (next == nullptr) break;
    n = next;
  }
  return *n;
}

const Node* member_node(const Node& mapping, std::string_view key) {
  if (mapping.kind != NodeKind::mapping) return nullptr;
  for (std::size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
    if (mapping.children[i].text == key) return &mapping.children[i + 1];
  }
  return nullptr;
}

// Appends as it goes, so on false out may hold the strings before the wrong one.
bool read_strings(const json::Ordered& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

template <class Map>
bool read_string_map(const json::Ordered& v, Map& out) {
  if (!v.is_object()) return false;
  for (const auto& [k, item] : v.items()) {
    if (!item.is_string()) return false;
    out.insert_or_assign(k, item.template get<std::string>());
  }
  return true;
}

// The record of the whole file; false for a member of the wrong type (which
// the schema has refused before).
bool read_flow(const json::Ordered& v, Flow& out) {
  if (!v.is_object()) return false;
  for (const auto& [key, m] : v.items()) {
    if (key == "version") {
      if (!m.is_number()) return false;
      const double d = m.get<double>();
      // A whole number in decimal form is accepted: 1.0 becomes 1, while 1.5 differs from its
      // truncated value 1 and is refused.
      if (d != static_cast<double>(static_cast<std::int64_t>(d))) return false;
      out.version = m.is_number_float() ? static_cast<std::int64_t>(d) : m.get<std::int64_t>();
    } else if (key == "name") {
      if (!m.is_string()) return false;
      out.name = m.get<std::string>();
    } else if (key == "app") {
      if (!read_string_map(m, out.app)) return false;
    } else if (key == "tags") {
      if (!read_strings(m, out.tags)) return false;
    } else if (key == "env") {
      if (!read_string_map(m, out.env)) return false;
    } else if (key == "timeout") {
      if (!m.is_number()) return false;
      out.timeout = m.get<double>();
    } else if (key == "steps") {
      if (!m.is_array()) return false;
      for (const auto& s : m) {
        if (!s.is_object()) return false;
      }
    }
  }
  return true;
}

// The commands whose argument becomes a Selector; for others, except "type", the argument stays
// generic JSON.
bool selector_command(std::string_view c) {
  return c == "tap" || c == "long_press" || c == "see" || c == "not_see" || c == "wait_for";
}

// One step from its JSON object and its node; the argument is typed here.
Result<Step> read_step(json::Ordered&& v, const Node& node, std::string_view file) {
  Step step;
  step.file = std::string(file);
  step.line = node.line;
  step.column = node.column;
  for (auto& [key, m] : v.items()) {
    if (key == "timeout") {
      if (!m.is_number()) return fail(step.position_error(ErrSchemaInvalid));
      step.timeout = m.get<double>();
    } else if (key == "optional") {
      if (!m.is_boolean()) return fail(step.position_error(ErrSchemaInvalid));
      step.optional = m.get<bool>();
    } else if (key == "platform") {
      // A single name is short for a list of one, so step.platform is a list in either form.
      if (m.is_string()) {
        step.platform.push_back(m.get<std::string>());
      } else if (!read_strings(m, step.platform)) {
        return fail(step.position_error(ErrSchemaInvalid));
      }
    } else if (key == "label") {
      if (!m.is_string()) return fail(step.position_error(ErrSchemaInvalid));
      step.label = m.get<std::string>();
    } else {
      step.command = key;
      step.value = key_ordered(m);
    }
  }
  if (selector_command(step.command)) {
    Selector sel;
    // Decode reads the generic value set in the loop, so the typed record may replace it just
    // after the decoding has succeeded.
    if (auto r = step.Decode(sel); !r) return fail(r.error());
    step.value = std::move(sel);
  } else if (step.command == "type") {
    Type t;
    if (auto r = step.Decode(t); !r) return fail(r.error());
    step.value = std::move(t);
  }
  return step;
}

}  // namespace

// Gives a fresh value, so Expand can change it without touching the step. Infinities and NaN are
// refused here, since a typed argument built in code has not been through Parse.
Result<json::Ordered> Step::ArgumentJSON() const {
  json::Ordered v = std::visit(Overloaded{[](const json::Ordered& j) { return j; },
                                          [](const Selector& s) { return to_json(s); },
                                          [](const Type& t) { return to_json(t); }},
                               value);
  if (!encodable(v)) return fail(position_error(ErrSchemaInvalid));
  return v;
}

Result<Flow> Parser::Parse(std::string_view file, std::string_view data) const {
  auto tree = ReadYAML(file, data);
  if (!tree) return fail(tree.error());
  Converter converter(file);
  auto value = converter.convert(*tree);
  if (!value) return fail(value.error());
  if (auto checked = file_.ValidateTree(*value); !checked) {
    // The root is the fallback position when the error brings no tree of causes.
    const Node* at = &*tree;
    if (const auto* t = checked.error().detail<jsonschema::ErrorTree>()) {
      at = &walk(*tree, most_specific(t->root).instance_location);
    }
    return fail(make_error(ErrSchemaInvalid, std::string(file), at->line, at->column));
  }
  // Tested after the schema, so an infinity the schema refuses is reported as a schema error at
  // its own node. One that the schema lets through becomes a parse error at the root.
  if (converter.non_finite) return fail(make_error(ErrParse, std::string(file), tree->line, tree->column));

  Flow flow;
  if (!read_flow(*value, flow)) return fail(make_error(ErrSchemaInvalid, std::string(file), tree->line, tree->column));
  flow.file = std::string(file);
  // A timeout of 0 and an absent one both end up as the default.
  if (flow.timeout == 0) flow.timeout = kDefaultTimeout;
  auto steps = value->find("steps");
  const Node* items = member_node(*tree, "steps");
  if (steps != value->end() && items != nullptr) {
    flow.steps.reserve(steps->size());
    // The converter keeps the order of a sequence, so the JSON step i and the node i are the same
    // step; the node supplies its position.
    for (std::size_t i = 0; i < steps->size() && i < items->children.size(); ++i) {
      auto step = read_step(std::move((*steps)[i]), items->children[i], file);
      if (!step) return fail(step.error());
      flow.steps.push_back(std::move(*step));
    }
  }
  return flow;
}

Result<void> Parser::ValidateStep(const Step& step) const {
  auto v = step.ArgumentJSON();
  if (!v) return fail(v.error());
  // The document is a single member, such as {"see": ...}, without timeout, label or other
  // modifiers. A failure is reported at the step itself, not at the part that failed.
  json::Ordered doc = json::Ordered::object();
  doc[step.command] = std::move(*v);
  if (!step_.Validate(doc)) return fail(step.position_error(ErrSchemaInvalid));
  return {};
}

// The schema must be added under its own address before either compilation, as both look it up
// there. Failures here carry no file or position, since no flow is involved yet.
Result<Parser> NewParser(std::string_view raw) {
  auto doc = jsonread::parse(raw);
  if (!doc) return fail(make_error(ErrSchemaInvalid));
  jsonschema::Registry registry;
  if (!registry.Add(format::kSchemaURI, std::move(*doc))) return fail(make_error(ErrSchemaInvalid));
  auto whole = registry.Compile(format::kSchemaURI);
  auto step = registry.Compile(std::string(format::kSchemaURI) + std::string(format::kStepFragment));
  if (!whole || !step) return fail(make_error(ErrSchemaInvalid));
  return Parser(std::move(*whole), std::move(*step));
}

}  // namespace morvalix::flows::flowfile
