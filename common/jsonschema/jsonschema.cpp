/*
 * Compiles a JSON Schema document into a flat vector of nodes and checks JSON values against it.
 * Compiler walks the document once, giving each schema an index in that vector, and refuses
 * keywords it doesn't know; resolve() must run after it to turn reference names into indices.
 * Validator then walks a value and the nodes together, in one of three modes that trade speed for
 * detail. Schema::Validate reports one refusal as text, while Schema::ValidateTree repeats a
 * failed check to collect the refusals as a tree. Registry keeps documents by URI and compiles the
 * part that a reference names. A schema's finished nodes are shared as const.
 */
#include "common/jsonschema/jsonschema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <re2/re2.h>

#include "common/text/text.h"

namespace morvalix::jsonschema {

namespace {

// One bit for each type name, so a list such as ["string", "null"] becomes one mask, 64 | 1 = 65,
// and testing a value is a single bitwise and.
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
  // An unknown name gives nullopt rather than 0, because a mask of 0 in a node means that any type
  // is allowed.
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// Whether a number has no fractional part, however it was written: 1 and 1.0 both count, 1.5 does
// not. The isfinite test is needed because floor(infinity) equals infinity and would otherwise
// pass.
bool integral(const json::Ordered& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// Names the type for messages in the schema's own terms, so 2.0 is reported as "integer", in step
// with what type_matches() accepts.
std::string type_name(const json::Ordered& v) {
  if (v.is_number()) return integral(v) ? "integer" : "number";
  return v.type_name();
}

// Equality as JSON Schema means it: numbers by value (1 equals 1.0),
// objects whatever the order of their members.
bool same(const json::Ordered& a, const json::Ordered& b) {
  if (a.is_number() && b.is_number()) {
    // As soon as one side is a float both are compared as doubles; two integers never take this
    // path, so large ones keep all their digits.
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
      // One side is signed and the other unsigned. The sign is tested before the cast, since -1
      // cast to 64 unsigned bits would become 18446744073709551615 and equal that number.
      const auto& s = a.is_number_unsigned() ? b : a;
      const auto& u = a.is_number_unsigned() ? a : b;
      return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
    }
    return a == b;
  }
  // Numbers have been dealt with above, so a difference in the stored type here is a real
  // difference between the values.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // With equal sizes and keys that don't repeat, finding each member of a in b is enough; b
    // can't hold an extra one.
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !same(v, *it)) return false;
    }
    return true;
  }
  return a == b;
}

// Escapes one token of a JSON pointer, so that a '/' inside a key isn't taken for a separator:
// "a/b~c" becomes "a~1b~0c". Working character by character keeps the '~' of a fresh "~1" from
// being escaped again.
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

// RFC 5321, section 4.1.2 and 4.1.3.
constexpr std::size_t kLocalPartLimit = 64;
constexpr std::size_t kDomainLimit = 255;
constexpr std::size_t kLabelLimit = 63;
// A path is at most 256 octets with its angle brackets.
constexpr std::size_t kMailboxLimit = 254;

// ASCII letters and digits only. The cast is needed because isalnum is undefined for negative
// values, and the 0x80 bound shuts out bytes that the current locale might count as letters.
bool alpha_digit(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80; }

bool atext(char c) {
  return alpha_digit(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// An unquoted local part: runs of atext joined by single dots. "a.b" passes; "", ".a", "a." and
// "a..b" don't.
bool dot_string(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char previous = 0;
  for (char c : s) {
    // For a dot the test is whether the character before it was a dot too; for anything else it is
    // whether the character is allowed at all.
    if (c == '.' ? previous == '.' : !atext(c)) return false;
    previous = c;
  }
  return true;
}

// A local part in double quotes, the quotes included in s. The loop looks only at what lies
// between them; an empty pair of quotes passes.
bool quoted_string(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // quoted-pairSMTP: a backslash and one printable ASCII character.
      if (i + 2 >= s.size()) return false;
      const auto next = static_cast<unsigned char>(s[++i]);
      if (next < 32 || next > 126) return false;
    } else if (c < 32 || c > 126 || c == '"') {
      return false;
    }
  }
  return true;
}

// Dot-separated labels of letters, digits and hyphens, each starting and ending with a letter or
// digit. A single label such as "localhost" is enough.
bool domain(std::string_view s) {
  if (s.empty() || s.size() > kDomainLimit) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty label covers a leading dot, a doubled dot and a trailing one: for "a." the second
    // round starts at the end of s and finds an empty label. Testing it first also keeps front()
    // and back() from being called on nothing.
    if (label.empty() || label.size() > kLabelLimit || !alpha_digit(label.front()) || !alpha_digit(label.back())) {
      return false;
    }
    for (char c : label) {
      if (!alpha_digit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// "[192.0.2.1]" or "[IPv6:2001:db8::1]". General literals need a tag that
// IANA has registered, and IPv6 is the only one.
bool address_literal(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  // The text between the brackets is copied because inet_pton wants a terminated C string, which a
  // string_view doesn't promise.
  const std::string inner(s.substr(1, s.size() - 2));
  // 16 bytes hold an IPv6 address, the larger of the two results; the bytes themselves are not
  // used.
  unsigned char buf[16];
  // The offset 5 steps over the tag "IPv6:", leaving the bare address for inet_pton.
  if (inner.starts_with("IPv6:")) return ::inet_pton(AF_INET6, inner.c_str() + 5, buf) == 1;
  return ::inet_pton(AF_INET, inner.c_str(), buf) == 1;
}

}  // namespace

// Whether s is an e-mail address as the "format" keyword accepts it: a dotted or quoted local
// part, then a domain or a bracketed address. Lengths are counted in bytes.
bool mailbox(std::string_view s) {
  if (s.size() > kMailboxLimit) return false;
  // The last '@' is the separator, because a quoted local part may contain one itself:
  // "a@b"@example.com splits after the closing quote, while neither form of host can hold an '@'.
  const std::size_t at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::string_view local = s.substr(0, at), host = s.substr(at + 1);
  if (local.size() > kLocalPartLimit || !(dot_string(local) || quoted_string(local))) return false;
  return domain(host) || address_literal(host);
}

// One compiled schema. The int fields are indices into the vector that holds all nodes, and -1
// means that the keyword is absent. Indices, unlike pointers, stay valid while that vector grows
// and when it is moved.
struct Schema::Node {
  std::string location;          // "#/$defs/step": the schema's place in its document
  std::optional<bool> constant;  // a boolean schema
  unsigned types = 0;            // 0: any type
  std::vector<std::pair<std::string, int>> properties;
  // RE2 objects can't be copied, so nodes hold them through shared pointers.
  std::vector<std::pair<std::shared_ptr<const RE2>, int>> pattern_properties;
  std::vector<std::string> required;
  int additional = -1;
  int property_names = -1;
  int items = -1;
  // Index of the "$ref" target, filled in by Compiler::resolve(); until then only ref_name tells
  // that there is a reference.
  int ref = -1;
  int negated = -1;  // "not"
  int condition = -1, consequence = -1;  // "if", "then"
  std::vector<int> one_of, any_of;
  std::string ref_name;  // until resolved
  std::optional<std::uint64_t> min_items, max_items, min_length, max_length, min_properties;
  // Bounds are kept as the JSON numbers they were written as, so that less() can compare large
  // integers without rounding them to doubles.
  std::optional<json::Ordered> minimum, maximum, exclusive_minimum, equal;
  std::optional<std::vector<json::Ordered>> enumeration;
  bool unique_items = false;
  bool email = false;  // "format": "email"
  std::shared_ptr<const RE2> pattern;
};

namespace {

using Node = Schema::Node;

bool non_negative_integer(const json::Ordered& v) { return integral(v) && v.get<double>() >= 0; }

// Turns one document into nodes. Call compile() once on the root, then resolve(), and only then
// take nodes and places. An object of this class serves one document, since the nodes and
// definitions gather in its members.
class Compiler {
 public:
  Compiler(std::string_view resource, Options options) : resource_(resource), options_(options) {}

  // Compiles s and, recursively, the schemas inside it, and returns the index of its node. `at` is
  // the JSON pointer of s without the '#', empty for the root. The first failure ends the whole
  // compilation.
  Result<int> compile(const json::Ordered& s, const std::string& at, bool root) {
    // The slot is taken before any child is compiled, so a parent comes before its children and
    // the root is node 0.
    const int index = static_cast<int>(nodes.size());
    nodes.emplace_back();
    // Nodes are reached as nodes[index] here and below: a nested compile() appends to the vector
    // and may reallocate it, so a Node reference held across such a call would dangle.
    nodes[index].location = "#" + at;
    places[at] = index;
    if (s.is_boolean()) {
      nodes[index].constant = s.get<bool>();
      return index;
    }
    if (!s.is_object()) return bad(at, "a schema must be an object or a boolean");
    for (const auto& [key, v] : s.items()) {
      const std::string here = at + "/" + escape_pointer(key);
      // Stays a success unless compile_defs() or compile_type() sets it; the other branches return
      // their failures directly. It is tested once, after the chain.
      Result<void> r;
      // These keywords only describe the schema. They are skipped without a look at their values
      // and have no effect on validation.
      if (key == "$schema" || key == "title" || key == "description" || key == "default") {
        continue;
      } else if (key == "$id") {
        // A nested $id would start a resource of its own, which "#/$defs/..."
        // references inside it would then have to resolve against.
        if (!root) return bad(here, "unsupported keyword form: \"$id\" below the root");
        if (!v.is_string()) return bad(here, "\"$id\" must be a text");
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
      } else if (key == "patternProperties") {
        if (!v.is_object()) return bad(here, "\"patternProperties\" must be an object");
        for (const auto& [pattern, sub] : v.items()) {
          const std::string place = here + "/" + escape_pointer(pattern);
          // The member name of "patternProperties" is itself the regular expression, so a bad one
          // is reported at that member's own pointer.
          auto re = compile_pattern(pattern, place);
          if (!re) return fail(re.error());
          auto n = compile(sub, place, false);
          if (!n) return fail(n.error());
          nodes[index].pattern_properties.emplace_back(*re, *n);
        }
      } else if (key == "propertyNames") {
        auto n = compile(v, here, false);
        if (!n) return fail(n.error());
        nodes[index].property_names = *n;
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
        // The list form gives each position its own schema, while a node has room for a single
        // schema that applies to all items.
        if (v.is_array()) return bad(here, "unsupported keyword form: \"items\" as a list (prefixItems)");
        auto n = compile(v, here, false);
        if (!n) return fail(n.error());
        nodes[index].items = *n;
      } else if (key == "minItems" || key == "maxItems" || key == "minLength" || key == "maxLength" ||
                 key == "minProperties") {
        // 3 and 3.0 are both accepted and give the same limit; -1 and 2.5 are refused.
        if (!non_negative_integer(v)) return bad(here, fmt::format("\"{}\" must be a non-negative integer", key));
        const auto n = static_cast<std::uint64_t>(v.get<double>());
        // Holding a reference is fine here because nothing is compiled, and so nothing appended to
        // nodes, while it is in use.
        Node& node = nodes[index];
        (key == "minItems"        ? node.min_items
         : key == "maxItems"      ? node.max_items
         : key == "minLength"     ? node.min_length
         : key == "maxLength"     ? node.max_length
                                  : node.min_properties) = n;
      } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum") {
        if (!v.is_number()) return bad(here, fmt::format("\"{}\" must be a number", key));
        Node& node = nodes[index];
        (key == "minimum" ? node.minimum : key == "maximum" ? node.maximum : node.exclusive_minimum) = v;
      } else if (key == "uniqueItems") {
        if (!v.is_boolean()) return bad(here, "\"uniqueItems\" must be a boolean");
        nodes[index].unique_items = v.get<bool>();
      } else if (key == "pattern") {
        if (!v.is_string()) return bad(here, "\"pattern\" must be a text");
        auto re = compile_pattern(v.get_ref<const std::string&>(), here);
        if (!re) return fail(re.error());
        nodes[index].pattern = *re;
      } else if (key == "format") {
        if (!v.is_string()) return bad(here, "\"format\" must be a text");
        // A format that isn't enforced is refused instead of ignored, so without assert_email even
        // "email" fails to compile.
        if (!options_.assert_email || v.get_ref<const std::string&>() != "email") {
          return bad(here, fmt::format("unsupported format {}", text::quote(v.get_ref<const std::string&>())));
        }
        nodes[index].email = true;
      } else if (key == "enum") {
        if (!v.is_array()) return bad(here, "\"enum\" must be a list");
        nodes[index].enumeration = std::vector<json::Ordered>(v.begin(), v.end());
      } else if (key == "const") {
        nodes[index].equal = v;
      } else if (key == "oneOf" || key == "anyOf") {
        if (!v.is_array() || v.empty()) return bad(here, fmt::format("\"{}\" must be a non-empty list of schemas", key));
        std::vector<int> branches;
        for (std::size_t i = 0; i < v.size(); ++i) {
          // Branches are placed by their position, for instance "/oneOf/0", which is also the
          // pointer under which places finds them.
          auto n = compile(v[i], here + "/" + std::to_string(i), false);
          if (!n) return fail(n.error());
          branches.push_back(*n);
        }
        (key == "oneOf" ? nodes[index].one_of : nodes[index].any_of) = std::move(branches);
      } else if (key == "not" || key == "if" || key == "then") {
        auto n = compile(v, here, false);
        if (!n) return fail(n.error());
        (key == "not" ? nodes[index].negated : key == "if" ? nodes[index].condition : nodes[index].consequence) = *n;
      } else if (key == "$ref") {
        if (!v.is_string() || !v.get<std::string>().starts_with("#/$defs/")) {
          return bad(here, "unsupported reference: only \"#/$defs/<name>\" is supported");
        }
        // The target may come later in the document or be the schema now being compiled, so only
        // its name is kept for resolve().
        nodes[index].ref_name = v.get<std::string>();
      } else {
        // An unknown keyword is an error, so a misspelt constraint can't pass unnoticed as one
        // that is never checked.
        return bad(here, fmt::format("unsupported keyword \"{}\"", key));
      }
      if (!r) return fail(r.error());
    }
    return index;
  }

  // Turns each ref_name into an index once all definitions are known. The names looked up are
  // direct members of "$defs"; a longer path such as "#/$defs/a/items" is not among them and fails
  // as unresolved.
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
  // Every compiled schema by its JSON pointer in the document ("" is the root).
  std::map<std::string, int, std::less<>> places;

 private:
  Result<void> compile_defs(const json::Ordered& v, const std::string& at) {
    if (!v.is_object()) return bad(at, "\"$defs\" must be an object");
    for (const auto& [name, sub] : v.items()) {
      // Keys carry the '#' and the escaped name, the same spelling a "$ref" has, so resolve() can
      // compare the texts as they are.
      const std::string pointer = "#/$defs/" + escape_pointer(name);
      auto n = compile(sub, at + "/" + escape_pointer(name), false);
      if (!n) return fail(n.error());
      defs_[pointer] = *n;
    }
    return {};
  }

  // Accepts one name or a list of names and collects them as bits of the node's mask; naming a
  // type twice changes nothing.
  Result<void> compile_type(const json::Ordered& v, const std::string& at, int index) {
    auto add = [&](const json::Ordered& name) -> Result<void> {
      auto bit = name.is_string() ? type_bit(name.get<std::string>()) : std::nullopt;
      if (!bit) return bad(at, "\"type\" names an unknown type");
      nodes[index].types |= *bit;
      return {};
    };
    if (!v.is_array()) return add(v);
    // An empty list would leave the mask at 0, which the validator reads as any type, the reverse
    // of what the list says.
    if (v.empty()) return bad(at, "\"type\" must name a type");
    for (const auto& name : v) {
      if (auto r = add(name); !r) return r;
    }
    return {};
  }

  // RE2 refuses what it cannot run in linear time (backreferences,
  // look-around): such a pattern is a form this validator does not support.
  Result<std::shared_ptr<const RE2>> compile_pattern(const std::string& pattern, const std::string& at) const {
    RE2::Options opts;
    // The failure is returned to the caller with RE2's own text, so RE2 needn't write it to the
    // log as well.
    opts.set_log_errors(false);
    auto re = std::make_shared<const RE2>(pattern, opts);
    if (!re->ok()) return bad(at, fmt::format("unsupported pattern {}: {}", text::quote(pattern), re->error()));
    return re;
  }

  // Builds every compile failure in one form: resource, pointer of the schema or keyword, reason.
  // An empty `at` leaves a bare "#", the document's root.
  std::unexpected<Error> bad(const std::string& at, std::string_view what) const {
    return fail(Error(ErrSchema).with_message(fmt::format("{}: #{}: {}", resource_, at, what)));
  }

  std::string resource_;
  Options options_;
  std::map<std::string, int> defs_;
};

// A key under which JSON Schema's equality (same()) groups values: equal
// values always share it, so uniqueItems compares only values that do.
// Numbers go through double, as same() compares a float with an integer.
void equality_key(const json::Ordered& v, std::string& out) {
  switch (v.type()) {
    case json::Ordered::value_t::null:
      out += 'n';
      break;
    case json::Ordered::value_t::boolean:
      out += v.get<bool>() ? 't' : 'f';
      break;
    case json::Ordered::value_t::number_integer:
    case json::Ordered::value_t::number_unsigned:
    case json::Ordered::value_t::number_float: {
      // Different large integers may round to the same double, as 9007199254740992 and
      // 9007199254740993 do, and then share a key. That only costs a comparison, as duplicate()
      // confirms each match with same().
      const double d = v.get<double>();
      out += '#';
      out += std::isfinite(d) ? json::format_float(d) : std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf";
      // The closing mark keeps neighbouring numbers apart: without it [1, 23] and [12, 3] could
      // run together into one key.
      out += ';';
      break;
    }
    case json::Ordered::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // The length in front shows where the text ends, so a string that contains brackets or marks
      // can't pass for structure.
      out += fmt::format("s{}:", s.size());
      out += s;
      break;
    }
    case json::Ordered::value_t::array:
      out += '[';
      for (const auto& item : v) equality_key(item, out);
      out += ']';
      break;
    case json::Ordered::value_t::object: {
      std::vector<std::pair<std::string_view, const json::Ordered*>> members;
      for (const auto& [k, m] : v.items()) members.emplace_back(k, &m);
      // same() ignores the order of members, so the key has to as well: {"b": null, "a": true} and
      // {"a": true, "b": null} both give "{1:at1:bn}".
      std::ranges::sort(members, {}, &decltype(members)::value_type::first);
      out += '{';
      for (const auto& [k, m] : members) {
        out += fmt::format("{}:", k.size());
        out += k;
        equality_key(*m, out);
      }
      out += '}';
      break;
    }
    default:
      out += '?';
  }
}

// The first two equal items of a list, if any.
std::optional<std::pair<std::size_t, std::size_t>> duplicate(const json::Ordered& list) {
  // Up to this length the plain double loop is used, at most 16 * 15 / 2 = 120 comparisons, and no
  // keys are built.
  constexpr std::size_t kPairwise = 16;
  const std::size_t n = list.size();
  if (n <= kPairwise) {
    // The later index runs outside, so the pair found is the one whose second item comes earliest:
    // [1, 2, 2, 1] gives items 1 and 2, not 0 and 3.
    for (std::size_t j = 1; j < n; ++j) {
      for (std::size_t i = 0; i < j; ++i) {
        if (same(list[i], list[j])) return std::pair{i, j};
      }
    }
    return std::nullopt;
  }
  // A long list: pairwise comparison would be quadratic in its length.
  std::vector<std::pair<std::string, std::size_t>> keys(n);
  for (std::size_t i = 0; i < n; ++i) {
    equality_key(list[i], keys[i].first);
    keys[i].second = i;
  }
  // Pairs sort by key and then by index, so items that may be equal become neighbours and stand in
  // list order within their group. That gives i < j below.
  std::ranges::sort(keys);
  std::optional<std::pair<std::size_t, std::size_t>> best;
  for (std::size_t start = 0; start < n;) {
    std::size_t end = start + 1;
    while (end < n && keys[end].first == keys[start].first) ++end;
    for (std::size_t b = start + 1; b < end; ++b) {
      for (std::size_t a = start; a < b; ++a) {
        const auto i = keys[a].second, j = keys[b].second;
        // Groups come in the order of their keys, not of the list, so the best pair is tracked
        // across all of them: smallest j, then smallest i. This picks the same pair as the short
        // path would.
        if (same(list[i], list[j]) && (!best || j < best->second || (j == best->second && i < best->first))) {
          best = std::pair{i, j};
        }
      }
    }
    start = end;
  }
  return best;
}

// The JSON pointer of a location in the value, "/" for the root.
std::string pointer_of(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return "/";
  std::string out;
  for (const auto& t : tokens) {
    out += '/';
    out += escape_pointer(t);
  }
  return out;
}

enum class Mode {
  fast,   // the answer only: stops at the first refusal, says nothing
  first,  // stops at the first refusal and writes its text
  tree,   // goes on past every refusal and records each one
};

// Walks a value against the nodes. It keeps the path to the current place and the first refusal's
// text as state, so each validation uses a fresh object.
class Validator {
 public:
  Validator(std::string_view resource, const std::vector<Node>& nodes, Mode mode)
      : resource_(resource), nodes_(nodes), mode_(mode) {}

  // Whether v passes the schema node. In the tree mode each refusal is
  // appended to *out. `hops` counts the references followed without going
  // into the value: more than there are nodes means a loop such as
  // A = {"$ref": A}.
  bool check(int index, const json::Ordered& v, int depth, std::vector<ValidationError>* out,
             std::size_t hops = 0) {
    const Node& n = nodes_[static_cast<std::size_t>(index)];
    bool ok = true;
    // Records one refusal; true when the check stops there.
    auto refuse = [&](std::string_view keyword, auto&& what, std::vector<ValidationError> causes = {}) {
      // Callers write `failed && refuse(...)` and return if that is true. In tree mode refuse()
      // gives false, so the remaining keywords are still checked and ok remembers the failure.
      // `what` is a callable so that fast mode never formats a message.
      ok = false;
      if (mode_ == Mode::fast) return true;
      if (mode_ == Mode::first) {
        if (first_.empty()) first_ = fmt::format("{}: {}: {}", resource_, pointer_of(tokens_), what());
        return true;
      }
      // Only tree mode gets here, so `out` may be null in the other two modes.
      out->push_back(ValidationError{tokens_, keyword.empty() ? n.location : n.location + "/" + std::string(keyword),
                                     what(), std::move(causes)});
      return false;
    };
    if (n.constant) {
      if (!*n.constant) refuse("", [] { return std::string("no value is allowed here"); });
      return ok;
    }
    if (n.ref >= 0) {
      // Each hop lands on a node, so more hops than nodes must have visited one twice. With a root
      // that refers to A and A to itself there are 2 nodes, and the check refuses at hop 3.
      if (hops > nodes_.size()) {
        refuse("$ref", [] { return std::string("the schema's references form a loop"); });
        return false;
      }
      // The reference is an addition to the node's other keywords, not a replacement: after it
      // passes, those beside "$ref" are checked as well. Depth stays the same, as the value does.
      if (!check(n.ref, v, depth, out, hops + 1)) {
        ok = false;
        if (mode_ != Mode::tree) return false;
      }
    }
    if (n.types != 0 && !type_matches(n.types, v) &&
        refuse("type", [&] { return fmt::format("{} is not an allowed type", type_name(v)); })) {
      return false;
    }
    if (n.enumeration && std::ranges::none_of(*n.enumeration, [&](const json::Ordered& e) { return same(e, v); }) &&
        refuse("enum", [] { return std::string("not one of the allowed values"); })) {
      return false;
    }
    if (n.equal && !same(*n.equal, v) && refuse("const", [] { return std::string("not the allowed value"); })) {
      return false;
    }
    if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      if (n.min_length || n.max_length) {
        // Counted once for both bounds, and not at all when the schema sets neither.
        const std::size_t len = text::rune_count(s);
        if (n.min_length && len < *n.min_length &&
            refuse("minLength", [&] { return fmt::format("{} characters, fewer than {}", len, *n.min_length); })) {
          return false;
        }
        if (n.max_length && len > *n.max_length &&
            refuse("maxLength", [&] { return fmt::format("{} characters, more than {}", len, *n.max_length); })) {
          return false;
        }
      }
      if (n.email && !mailbox(s) &&
          refuse("format", [] { return std::string("not an e-mail address"); })) {
        return false;
      }
      // The pattern may match anywhere in the text: "b" accepts "abc". A schema that means the
      // whole text must anchor it with ^ and $.
      if (n.pattern && !RE2::PartialMatch(s, *n.pattern) &&
          refuse("pattern", [&] { return fmt::format("does not match {}", text::quote(n.pattern->pattern())); })) {
        return false;
      }
    }
    if (v.is_number()) {
      if (n.minimum && less(v, *n.minimum) &&
          refuse("minimum", [&] { return fmt::format("{} is less than {}", v.dump(), n.minimum->dump()); })) {
        return false;
      }
      // With the operands swapped and negated, equality is refused: for an exclusive minimum of 5
      // the value 5 fails, whereas "minimum" lets it pass.
      if (n.exclusive_minimum && !less(*n.exclusive_minimum, v) &&
          refuse("exclusiveMinimum",
                 [&] { return fmt::format("{} is not more than {}", v.dump(), n.exclusive_minimum->dump()); })) {
        return false;
      }
      if (n.maximum && less(*n.maximum, v) &&
          refuse("maximum", [&] { return fmt::format("{} is more than {}", v.dump(), n.maximum->dump()); })) {
        return false;
      }
    }
    // Bounds the recursion into the value. It stands before the first step into items or members
    // and returns in each mode, tree included, so nothing below this depth is visited. A plain
    // string or number at this depth is still accepted.
    if ((v.is_array() || v.is_object()) && depth >= kMaxDepth) {
      refuse("", [] { return std::string("nested too deeply"); });
      return false;
    }
    if (v.is_array()) {
      if (n.min_items && v.size() < *n.min_items &&
          refuse("minItems", [&] { return fmt::format("{} items, fewer than {}", v.size(), *n.min_items); })) {
        return false;
      }
      if (n.max_items && v.size() > *n.max_items &&
          refuse("maxItems", [&] { return fmt::format("{} items, more than {}", v.size(), *n.max_items); })) {
        return false;
      }
      if (n.unique_items) {
        if (auto pair = duplicate(v);
            pair && refuse("uniqueItems", [&] { return fmt::format("items {} and {} are equal", pair->first, pair->second); })) {
          return false;
        }
      }
      if (n.items >= 0) {
        for (std::size_t i = 0; i < v.size(); ++i) {
          // The path is extended just for this call, so refusals inside the item name its place;
          // the pop must come before any return.
          push(i);
          const bool passed = check(n.items, v[i], depth + 1, out);
          pop();
          if (!passed) {
            ok = false;
            if (mode_ != Mode::tree) return false;
          }
        }
      }
    }
    if (v.is_object()) {
      for (const auto& name : n.required) {
        if (!v.contains(name) &&
            refuse("required", [&] { return fmt::format("the member {} is missing", text::quote(name)); })) {
          return false;
        }
      }
      if (n.min_properties && v.size() < *n.min_properties &&
          refuse("minProperties", [&] { return fmt::format("{} members, fewer than {}", v.size(), *n.min_properties); })) {
        return false;
      }
      for (const auto& [key, member] : v.items()) {
        if (n.property_names >= 0) {
          std::vector<ValidationError> causes;
          // The name is checked as a JSON string in its own right, so keywords such as "pattern"
          // and "maxLength" apply to it. This comes before push(key), so a refused name is
          // reported at the object that holds it.
          const json::Ordered name(key);
          const bool allowed = mode_ == Mode::tree ? check(n.property_names, name, depth + 1, &causes)
                                                   : passes(n.property_names, name, depth + 1);
          if (!allowed &&
              refuse("propertyNames", [&] { return fmt::format("the member name {} is not allowed", text::quote(key)); },
                     std::move(causes))) {
            return false;
          }
        }
        push(key);
        bool passed = true;
        // Set when "properties" or "patternProperties" covers the member, whether or not it
        // passed; "additionalProperties" applies only to members that neither covers. A member can
        // be covered by both and must then pass each schema.
        bool matched = false;
        for (const auto& [name, node] : n.properties) {
          if (name != key) continue;
          matched = true;
          // check() stands on the left of && so that it runs even after an earlier failure; turned
          // round, tree mode would lose those refusals.
          passed = check(node, member, depth + 1, out) && passed;
        }
        for (const auto& [re, node] : n.pattern_properties) {
          if (!(passed || mode_ == Mode::tree)) break;
          if (!RE2::PartialMatch(key, *re)) continue;
          matched = true;
          passed = check(node, member, depth + 1, out) && passed;
        }
        if (!matched && n.additional >= 0 && (passed || mode_ == Mode::tree)) {
          passed = check(n.additional, member, depth + 1, out) && passed;
        }
        pop();
        if (!passed) {
          ok = false;
          if (mode_ != Mode::tree) return false;
        }
      }
    }
    if (!n.one_of.empty()) {
      std::vector<ValidationError> causes;
      std::vector<std::size_t> passed;
      for (std::size_t i = 0; i < n.one_of.size(); ++i) {
        // Every alternative is tried, since a second match is a refusal too. In tree mode the
        // reasons of the failed ones are gathered in `causes`, which is dropped if some
        // alternative passes.
        if (mode_ == Mode::tree ? check(n.one_of[i], v, depth, &causes) : passes(n.one_of[i], v, depth)) {
          passed.push_back(i);
        }
      }
      if (passed.empty()) {
        if (refuse("oneOf", [] { return std::string("matches none of the alternatives"); }, std::move(causes))) {
          return false;
        }
      } else if (passed.size() > 1 && refuse("oneOf", [&] {
                   return fmt::format("matches alternatives {} and {}, not only one", passed[0], passed[1]);
                 })) {
        return false;
      }
    }
    // The quiet pass stops at the first alternative that matches. Only when none does are they run
    // again, in tree mode, to gather their reasons.
    if (!n.any_of.empty() && std::ranges::none_of(n.any_of, [&](int b) { return passes(b, v, depth); })) {
      std::vector<ValidationError> causes;
      if (mode_ == Mode::tree) {
        for (int b : n.any_of) check(b, v, depth, &causes);
      }
      if (refuse("anyOf", [] { return std::string("matches none of the alternatives"); }, std::move(causes))) {
        return false;
      }
    }
    if (n.negated >= 0 && passes(n.negated, v, depth) &&
        refuse("not", [] { return std::string("matches the schema it must not"); })) {
      return false;
    }
    // A condition that fails is no refusal; it just leaves "then" unused. An "if" or a "then"
    // without the other has no effect.
    if (n.condition >= 0 && n.consequence >= 0 && passes(n.condition, v, depth)) {
      if (!check(n.consequence, v, depth, out)) {
        ok = false;
        if (mode_ != Mode::tree) return false;
      }
    }
    return ok;
  }

  const std::string& first() const { return first_; }

 private:
  // Whether v passes, with nothing recorded: the alternatives of a
  // combinator are tried this way.
  bool passes(int index, const json::Ordered& v, int depth) const {
    // A separate object in fast mode leaves this one's path and first text untouched, and permits
    // the null `out`. The depth is handed on, so the nesting limit still counts from the root of
    // the value.
    Validator quiet(resource_, nodes_, Mode::fast);
    return quiet.check(index, v, depth, nullptr);
  }

  void push(std::size_t i) {
    // Fast mode reports no place, so it spares the strings. pop() has the same condition; the two
    // must agree or the path would lose its balance.
    if (mode_ != Mode::fast) tokens_.push_back(std::to_string(i));
  }
  void push(const std::string& key) {
    if (mode_ != Mode::fast) tokens_.push_back(key);
  }
  void pop() {
    if (mode_ != Mode::fast) tokens_.pop_back();
  }

  static bool type_matches(unsigned types, const json::Ordered& v) {
    if (v.is_null()) return types & kNull;
    if (v.is_boolean()) return types & kBoolean;
    if (v.is_object()) return types & kObject;
    if (v.is_array()) return types & kArray;
    if (v.is_string()) return types & kString;
    // "number" takes integers as well, and "integer" takes 5.0 but not 5.5.
    if (v.is_number()) return (types & kNumber) || ((types & kInteger) && integral(v));
    return false;
  }

  // a < b for two numbers, exact for integers of either sign.
  static bool less(const json::Ordered& a, const json::Ordered& b) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() < b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() < b.get<std::uint64_t>();
    // An unsigned value is never below a negative one, so the sign of b is settled before the
    // cast; the next line does the same for a.
    if (a.is_number_unsigned()) return b.get<std::int64_t>() >= 0 && a.get<std::uint64_t>() < static_cast<std::uint64_t>(b.get<std::int64_t>());
    if (b.is_number_unsigned()) return a.get<std::int64_t>() < 0 || static_cast<std::uint64_t>(a.get<std::int64_t>()) < b.get<std::uint64_t>();
    return a.get<std::int64_t>() < b.get<std::int64_t>();
  }

  // This view and the reference to the nodes are borrowed: the Schema they come from must outlive
  // the validator.
  std::string_view resource_;
  const std::vector<Node>& nodes_;
  Mode mode_;
  std::vector<std::string> tokens_;
  std::string first_;
};

// The first leaf of a tree, depth first: the refusal Validate would name.
const ValidationError& first_leaf(const ValidationError& e) {
  // For a failed "oneOf" or "anyOf" this goes down into the first recorded cause, so the text
  // names a concrete place and not just that no alternative matched.
  return e.causes.empty() ? e : first_leaf(e.causes.front());
}

// A scheme that starts with a letter, a colon and at least one character after it: "urn:x" passes,
// "urn:", ":x" and "x" don't. What follows the colon isn't examined.
bool absolute_uri(std::string_view uri) {
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(uri[0]))) return false;
  for (char c : uri.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return colon + 1 < uri.size();
}

Result<void> compile_document(std::string_view resource, const json::Ordered& doc, std::string_view pointer,
                              Options options, std::shared_ptr<const std::vector<Node>>& nodes, int& root) {
  Compiler c(resource, options);
  // The whole document is compiled even if pointer names a small part of it, because that part may
  // refer to any definition. An unsupported keyword elsewhere therefore fails it too.
  auto top = c.compile(doc, "", true);
  if (!top) return fail(top.error());
  if (auto r = c.resolve(); !r) return fail(r.error());
  // The pointer must name a schema and be escaped as escape_pointer() does it: "/$defs/step" can
  // be found, "/$defs" can't, as it is only a container.
  auto it = c.places.find(pointer);
  if (it == c.places.end()) {
    return fail(Error(ErrSchema).with_message(fmt::format("{}: no schema at #{}", resource, pointer)));
  }
  // The outputs are set only after everything has succeeded, so a failure leaves the caller's
  // values as they were. The index remains right after the nodes are moved.
  root = it->second;
  nodes = std::make_shared<const std::vector<Node>>(std::move(c.nodes));
  return {};
}

}  // namespace

Result<Schema> Schema::Compile(std::string_view resource, const json::Ordered& doc, Options options) {
  Schema s;
  auto r = compile_document(resource, doc, "", options, s.nodes_, s.root_);
  if (!r) return fail(r.error());
  s.resource_ = std::string(resource);
  return s;
}

Result<void> Schema::Validate(const json::Ordered& value) const {
  // The first mode keeps its text in the validator and never writes to `out`, hence the null
  // below.
  Validator v(resource_, *nodes_, Mode::first);
  if (v.check(root_, value, 0, nullptr)) return {};
  return fail(Error(ErrInvalid).with_message(v.first()));
}

Result<void> Schema::ValidateTree(const json::Ordered& value) const {
  // A value that passes is settled by the fast mode alone; the slower tree is built only for one
  // already known to fail.
  if (Validator(resource_, *nodes_, Mode::fast).check(root_, value, 0, nullptr)) return {};
  std::vector<ValidationError> causes;
  Validator(resource_, *nodes_, Mode::tree).check(root_, value, 0, &causes);
  // The refusals go under one root entry with an empty instance location, so the result is a
  // single tree however many there are.
  ValidationError root{{}, (*nodes_)[static_cast<std::size_t>(root_)].location, "the value is refused",
                       std::move(causes)};
  const ValidationError& leaf = first_leaf(root);
  // The leaf is a reference into root, so the message has to be finished before root is moved into
  // the error's detail.
  const std::string message =
      fmt::format("{}: {}: {}", resource_, pointer_of(leaf.instance_location), leaf.message);
  return fail(Error(ErrInvalid).with_message(message).with_detail(std::make_shared<ErrorTree>(std::move(root))));
}

Result<void> Registry::Add(std::string_view uri, json::Ordered doc) {
  // A fragment is ruled out because Compile() cuts its reference at '#' and looks up only what
  // stands before it; such a key could never be found.
  if (!absolute_uri(uri) || uri.find('#') != std::string_view::npos) {
    return fail(Error(ErrSchema).with_message(fmt::format("register {}: not an absolute URI without a fragment", text::quote(uri))));
  }
  if (doc.is_object()) {
    auto id = doc.find("$id");
    // An "$id" is optional, but if present it must equal the URI exactly. The document isn't
    // compiled here, so other mistakes in it show up in Compile().
    if (id != doc.end() && (!id->is_string() || id->get_ref<const std::string&>() != uri)) {
      return fail(Error(ErrSchema).with_message(fmt::format("register {}: the document's \"$id\" names another URI", uri)));
    }
  }
  // A second document under the same URI replaces the first. Schemas compiled earlier are
  // unaffected, as they hold nodes of their own.
  docs_.insert_or_assign(std::string(uri), std::move(doc));
  return {};
}

Result<Schema> Registry::Compile(std::string_view ref, Options options) const {
  const auto hash = ref.find('#');
  // Without a '#' hash is npos and the whole reference is the URI. "urn:x#/$defs/a" splits into
  // "urn:x" and "/$defs/a"; "urn:x" and "urn:x#" both mean the document's root.
  const std::string_view uri = ref.substr(0, hash);
  const std::string_view pointer = hash == std::string_view::npos ? std::string_view() : ref.substr(hash + 1);
  auto it = docs_.find(uri);
  if (it == docs_.end()) {
    return fail(Error(ErrSchema).with_message(fmt::format("compile {}: no document is registered there", text::quote(ref))));
  }
  if (!pointer.empty() && pointer.front() != '/') {
    return fail(Error(ErrSchema).with_message(fmt::format("compile {}: the fragment is not a JSON pointer", text::quote(ref))));
  }
  Schema s;
  auto r = compile_document(ref, it->second, pointer, options, s.nodes_, s.root_);
  if (!r) return fail(r.error());
  // The full reference, fragment included, becomes the name in front of this schema's validation
  // messages.
  s.resource_ = std::string(ref);
  return s;
}

}  // namespace morvalix::jsonschema
