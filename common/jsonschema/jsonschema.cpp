#include "common/jsonschema/jsonschema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "common/text/text.h"

namespace morvalix::jsonschema {

namespace {

enum TypeBit : unsigned {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kInteger = 32,
  kString = 64,
};

std::optional<unsigned> type_bit(std::string_view name) {
  static const std::map<std::string_view, unsigned> names = {
      {"null", kNull},     {"boolean", kBoolean}, {"object", kObject}, {"array", kArray},
      {"number", kNumber}, {"integer", kInteger}, {"string", kString},
  };
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

bool integral(const json::Ordered& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

std::string type_name(const json::Ordered& v) {
  if (v.is_number()) return integral(v) ? "integer" : "number";
  return v.type_name();
}

// Equality as JSON Schema means it: numbers by value (1 equals 1.0),
// objects whatever the order of their members.
bool same(const json::Ordered& a, const json::Ordered& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      const auto& s = a.is_number_unsigned() ? b : a;
      const auto& u = a.is_number_unsigned() ? a : b;
      return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !same(v, *it)) return false;
    }
    return true;
  }
  return a == b;
}

std::string escape_pointer(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

struct Schema::Node {
  std::optional<bool> constant;  // a boolean schema
  unsigned types = 0;            // 0: any type
  std::vector<std::pair<std::string, int>> properties;
  std::vector<std::string> required;
  int additional = -1;
  int items = -1;
  int ref = -1;
  std::string ref_name;  // until resolved
  std::optional<std::uint64_t> min_items, max_items, min_length, max_length;
  std::optional<json::Ordered> minimum, maximum;
  std::optional<std::vector<json::Ordered>> enumeration;
};

namespace {

using Node = Schema::Node;

class Compiler {
 public:
  explicit Compiler(std::string_view resource) : resource_(resource) {}

  Result<int> compile(const json::Ordered& s, const std::string& at, bool root) {
    const int index = static_cast<int>(nodes.size());
    nodes.emplace_back();
    if (s.is_boolean()) {
      nodes[index].constant = s.get<bool>();
      return index;
    }
    if (!s.is_object()) return bad(at, "a schema must be an object or a boolean");
    for (const auto& [key, v] : s.items()) {
      const std::string here = at + "/" + escape_pointer(key);
      Result<void> r;
      if (key == "$schema" || key == "$id" || key == "title" || key == "description") {
        continue;
      } else if (key == "$defs") {
        if (!root) return bad(here, "\"$defs\" is supported at the root only");
        r = compile_defs(v, here);
      } else if (key == "type") {
        r = compile_type(v, here, index);
      } else if (key == "properties") {
        if (!v.is_object()) return bad(here, "\"properties\" must be an object");
        for (const auto& [name, sub] : v.items()) {
          auto n = compile(sub, here + "/" + escape_pointer(name), false);
          if (!n) return fail(n.error());
          nodes[index].properties.emplace_back(name, *n);
        }
      } else if (key == "required") {
        if (!v.is_array()) return bad(here, "\"required\" must be a list of texts");
        for (const auto& name : v) {
          if (!name.is_string()) return bad(here, "\"required\" must be a list of texts");
          nodes[index].required.push_back(name.get<std::string>());
        }
      } else if (key == "additionalProperties") {
        auto n = compile(v, here, false);
        if (!n) return fail(n.error());
        nodes[index].additional = *n;
      } else if (key == "items") {
        if (v.is_array()) return bad(here, "unsupported keyword form: \"items\" as a list (prefixItems)");
        auto n = compile(v, here, false);
        if (!n) return fail(n.error());
        nodes[index].items = *n;
      } else if (key == "minItems" || key == "maxItems" || key == "minLength" || key == "maxLength") {
        if (!integral(v) || v.get<double>() < 0) return bad(here, fmt::format("\"{}\" must be a non-negative integer", key));
        const auto n = static_cast<std::uint64_t>(v.get<double>());
        Node& node = nodes[index];
        (key == "minItems" ? node.min_items : key == "maxItems" ? node.max_items : key == "minLength" ? node.min_length : node.max_length) = n;
      } else if (key == "minimum" || key == "maximum") {
        if (!v.is_number()) return bad(here, fmt::format("\"{}\" must be a number", key));
        (key == "minimum" ? nodes[index].minimum : nodes[index].maximum) = v;
      } else if (key == "enum") {
        if (!v.is_array()) return bad(here, "\"enum\" must be a list");
        nodes[index].enumeration = std::vector<json::Ordered>(v.begin(), v.end());
      } else if (key == "$ref") {
        if (!v.is_string() || !v.get<std::string>().starts_with("#/$defs/")) {
          return bad(here, "unsupported reference: only \"#/$defs/<name>\" is supported");
        }
        nodes[index].ref_name = v.get<std::string>();
      } else {
        return bad(here, fmt::format("unsupported keyword \"{}\"", key));
      }
      if (!r) return fail(r.error());
    }
    return index;
  }

  Result<void> resolve() {
    for (auto& n : nodes) {
      if (n.ref_name.empty()) continue;
      auto it = defs_.find(n.ref_name);
      if (it == defs_.end()) return bad("", fmt::format("unresolved reference {}", text::quote(n.ref_name)));
      n.ref = it->second;
    }
    return {};
  }

  std::vector<Node> nodes;

 private:
  Result<void> compile_defs(const json::Ordered& v, const std::string& at) {
    if (!v.is_object()) return bad(at, "\"$defs\" must be an object");
    for (const auto& [name, sub] : v.items()) {
      const std::string pointer = "#/$defs/" + escape_pointer(name);
      auto n = compile(sub, at + "/" + escape_pointer(name), false);
      if (!n) return fail(n.error());
      defs_[pointer] = *n;
    }
    return {};
  }

  Result<void> compile_type(const json::Ordered& v, const std::string& at, int index) {
    auto add = [&](const json::Ordered& name) -> Result<void> {
      auto bit = name.is_string() ? type_bit(name.get<std::string>()) : std::nullopt;
      if (!bit) return bad(at, "\"type\" names an unknown type");
      nodes[index].types |= *bit;
      return {};
    };
    if (!v.is_array()) return add(v);
    if (v.empty()) return bad(at, "\"type\" must name a type");
    for (const auto& name : v) {
      if (auto r = add(name); !r) return r;
    }
    return {};
  }

  std::unexpected<Error> bad(const std::string& at, std::string_view what) const {
    return fail(Error(ErrSchema).with_message(fmt::format("{}: #{}: {}", resource_, at, what)));
  }

  std::string resource_;
  std::map<std::string, int> defs_;
};

class Validator {
 public:
  Validator(std::string_view resource, const std::vector<Node>& nodes) : resource_(resource), nodes_(nodes) {}

  // `hops` counts the references followed without going into the value:
  // more than there are nodes means a loop such as A = {"$ref": A}.
  Result<void> check(int index, const json::Ordered& v, std::string& at, int depth, std::size_t hops = 0) const {
    const Node& n = nodes_[static_cast<std::size_t>(index)];
    if (n.constant) {
      if (*n.constant) return {};
      return bad(at, "no value is allowed here");
    }
    if (n.ref >= 0) {
      if (hops > nodes_.size()) return bad(at, "the schema's references form a loop");
      if (auto r = check(n.ref, v, at, depth, hops + 1); !r) return r;
    }
    if (n.types != 0 && !type_matches(n.types, v)) return bad(at, fmt::format("{} is not an allowed type", type_name(v)));
    if (n.enumeration && std::ranges::none_of(*n.enumeration, [&](const json::Ordered& e) { return same(e, v); })) {
      return bad(at, "not one of the allowed values");
    }
    if (v.is_string()) {
      const std::size_t len = text::rune_count(v.get_ref<const std::string&>());
      if (n.min_length && len < *n.min_length) return bad(at, fmt::format("{} characters, fewer than {}", len, *n.min_length));
      if (n.max_length && len > *n.max_length) return bad(at, fmt::format("{} characters, more than {}", len, *n.max_length));
    }
    if (v.is_number()) {
      if (n.minimum && less(v, *n.minimum)) return bad(at, fmt::format("{} is less than {}", v.dump(), n.minimum->dump()));
      if (n.maximum && less(*n.maximum, v)) return bad(at, fmt::format("{} is more than {}", v.dump(), n.maximum->dump()));
    }
    if ((v.is_array() || v.is_object()) && depth >= kMaxDepth) return bad(at, "nested too deeply");
    if (v.is_array()) {
      if (n.min_items && v.size() < *n.min_items) return bad(at, fmt::format("{} items, fewer than {}", v.size(), *n.min_items));
      if (n.max_items && v.size() > *n.max_items) return bad(at, fmt::format("{} items, more than {}", v.size(), *n.max_items));
      if (n.items >= 0) {
        for (std::size_t i = 0; i < v.size(); ++i) {
          const std::size_t mark = at.size();
          at += "/" + std::to_string(i);
          auto r = check(n.items, v[i], at, depth + 1);
          if (!r) return r;
          at.resize(mark);
        }
      }
    }
    if (v.is_object()) {
      for (const auto& name : n.required) {
        if (!v.contains(name)) return bad(at, fmt::format("the member {} is missing", text::quote(name)));
      }
      for (const auto& [key, member] : v.items()) {
        const std::size_t mark = at.size();
        at += "/" + escape_pointer(key);
        int sub = -1;
        for (const auto& [name, node] : n.properties) {
          if (name == key) sub = node;
        }
        if (sub < 0) sub = n.additional;
        if (sub >= 0) {
          if (auto r = check(sub, member, at, depth + 1); !r) return r;
        }
        at.resize(mark);
      }
    }
    return {};
  }

 private:
  static bool type_matches(unsigned types, const json::Ordered& v) {
    if (v.is_null()) return types & kNull;
    if (v.is_boolean()) return types & kBoolean;
    if (v.is_object()) return types & kObject;
    if (v.is_array()) return types & kArray;
    if (v.is_string()) return types & kString;
    if (v.is_number()) return (types & kNumber) || ((types & kInteger) && integral(v));
    return false;
  }

  // a < b for two numbers, exact for integers of either sign.
  static bool less(const json::Ordered& a, const json::Ordered& b) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() < b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() < b.get<std::uint64_t>();
    if (a.is_number_unsigned()) return b.get<std::int64_t>() >= 0 && a.get<std::uint64_t>() < static_cast<std::uint64_t>(b.get<std::int64_t>());
    if (b.is_number_unsigned()) return a.get<std::int64_t>() < 0 || static_cast<std::uint64_t>(a.get<std::int64_t>()) < b.get<std::uint64_t>();
    return a.get<std::int64_t>() < b.get<std::int64_t>();
  }

  std::unexpected<Error> bad(const std::string& at, std::string_view what) const {
    return fail(Error(ErrInvalid).with_message(fmt::format("{}: {}: {}", resource_, at.empty() ? "/" : at, what)));
  }

  std::string_view resource_;
  const std::vector<Node>& nodes_;
};

}  // namespace

Result<Schema> Schema::Compile(std::string_view resource, const json::Ordered& doc) {
  Compiler c(resource);
  auto root = c.compile(doc, "", true);
  if (!root) return fail(root.error());
  if (auto r = c.resolve(); !r) return fail(r.error());
  Schema s;
  s.resource_ = std::string(resource);
  s.nodes_ = std::make_shared<const std::vector<Node>>(std::move(c.nodes));
  return s;
}

Result<void> Schema::Validate(const json::Ordered& value) const {
  std::string at;
  return Validator(resource_, *nodes_).check(0, value, at, 0);
}

}  // namespace morvalix::jsonschema
