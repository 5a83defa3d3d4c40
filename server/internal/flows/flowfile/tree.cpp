/*
 * Builds a tree of nodes from YAML text by pulling libyaml events one at a time, and gives scalars
 * their tags and native values. Reader keeps a stack of open collections: a start event pushes
 * one, and its end event pops it and hands it to its parent, or makes it the root. The form checks
 * serve twice: ResolvePlain picks a tag by them, and ScalarValue applies them again because an
 * explicit tag can stand before any text. Reading goes on past the first document only to make
 * sure that nothing but the end of the input follows.
 */
#include "server/internal/flows/flowfile/tree.h"

#include <re2/re2.h>
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "server/internal/flows/flowfile/flowfile.h"

namespace morvalix::flows::flowfile {

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// False for an empty text, which is why "0x" with no digits after it is not an integer.
bool all_of(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::ranges::all_of(s, pred);
}
bool decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool octal_digit(char c) { return c >= '0' && c <= '7'; }
bool hex_digit(char c) { return decimal_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The empty text counts as null, so a key with nothing after its colon has a null value.
bool null_form(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }

bool bool_form(std::string_view t) {
  return t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE";
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool int_form(std::string_view t) {
  // The prefixes are tested before a sign is removed, so "-0x1F" is not an integer: it goes on to
  // the decimal check and fails at the x.
  if (t.starts_with("0o")) return all_of(t.substr(2), octal_digit);
  if (t.starts_with("0x")) return all_of(t.substr(2), hex_digit);
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  return all_of(t, decimal_digit);
}

bool special_float(std::string_view t) {
  // Tested before the sign is dropped: "-.inf" is a float, but "-.nan" is not.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return true;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  return t == ".inf" || t == ".Inf" || t == ".INF";
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, and the infinities and NaN.
bool float_form(std::string_view t) {
  if (special_float(t)) return true;
  std::size_t i = 0;
  const std::size_t n = t.size();
  // Moves i past a run of digits and returns how many there were; zero means a required digit is
  // missing.
  auto run = [&] {
    const std::size_t from = i;
    while (i < n && decimal_digit(t[i])) ++i;
    return i - from;
  };
  if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
  if (i < n && t[i] == '.') {
    ++i;
    if (run() == 0) return false;
  } else {
    if (run() == 0) return false;
    if (i < n && t[i] == '.') {
      ++i;
      // The count is ignored because digits after the point are optional here: "1." is a float,
      // while "." alone was refused above.
      run();
    }
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
    if (run() == 0) return false;
  }
  // The whole text must be used up. For "1.2.3" the scan stops at the second point with i at 3 of
  // 5, so it is no float.
  return i == n;
}

// YAML 1.1's timestamp: a date, or a date and a time.
bool timestamp_form(std::string_view t) {
  // A cheap test that spares most texts the regular expression. The size check also keeps t[4] in
  // range.
  if (t.size() < 8 || !all_of(t.substr(0, 4), decimal_digit) || t[4] != '-') return false;
  // Compiled once, on first use. A date alone needs two-digit months and days, but one followed by
  // a time may have single digits: "2024-1-1" does not match and "2024-1-1 10:00:00" does.
  static const RE2 re(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(?:\\.[0-9]*)?"
      "(?:[ \\t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?");
  return RE2::FullMatch(t, re);
}

int one_based(std::size_t zero_based) {
  // Capped before adding one, so a huge offset gives INT_MAX rather than overflowing.
  return static_cast<int>(std::min<std::size_t>(zero_based, INT_MAX - 1) + 1);
}

Style scalar_style(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return Style::single_quoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return Style::double_quoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return Style::literal;
    case YAML_FOLDED_SCALAR_STYLE:
      return Style::folded;
    default:
      return Style::plain;
  }
}

// The tag a scalar resolves to. Without a tag only a plain scalar resolves
// by its text; "!" (the non-specific tag) makes it a string.
Tag scalar_tag(const yaml_event_t& ev, std::string_view text, std::string& explicit_tag) {
  const auto* raw = ev.data.scalar.tag;
  if (raw == nullptr) {
    return ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE ? ResolvePlain(text) : Tag::string;
  }
  const std::string_view tag(reinterpret_cast<const char*>(raw));
  // Returns before explicit_tag is set, so the non-specific tag leaves no trace in the node.
  if (tag == "!") return Tag::string;
  // Recorded before the lookup, so core tags such as !!str are kept too, and a tag that was
  // written can be told from one that was resolved.
  explicit_tag = tag;
  if (!tag.starts_with(kCoreTagPrefix)) return Tag::other;
  const std::string_view name = tag.substr(kCoreTagPrefix.size());
  if (name == "str") return Tag::string;
  if (name == "int") return Tag::integer;
  if (name == "float") return Tag::floating;
  if (name == "bool") return Tag::boolean;
  if (name == "null") return Tag::null;
  return Tag::other;
}

// An explicit tag has to name the collection's own kind: !!seq on a mapping gives Tag::other,
// because core is then "map".
Tag collection_tag(const yaml_char_t* raw, std::string_view core, Tag tag, std::string& explicit_tag) {
  if (raw == nullptr) return tag;
  const std::string_view t(reinterpret_cast<const char*>(raw));
  if (t == "!") return tag;
  explicit_tag = t;
  if (t.starts_with(kCoreTagPrefix) && t.substr(kCoreTagPrefix.size()) == core) return tag;
  return Tag::other;
}

class Reader {
 public:
  Reader(std::string_view file, std::string_view data) : file_(file) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    if (ready_) {
      // libyaml keeps a pointer to the input and does not copy it, so data must outlive the
      // reader.
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    }
  }
  ~Reader() {
    if (ready_) yaml_parser_delete(&parser_);
  }
  // A copy would hold the same libyaml buffers, and both destructors would free them.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Result<Node> read() {
    if (!ready_) return fail(at_start());
    bool first_done = false;
    for (;;) {
      yaml_event_t ev;
      if (!yaml_parser_parse(&parser_, &ev)) {
        // After the first document anything but the end of the input counts
        // against the file as a whole.
        if (first_done) return fail(at_start());
        return fail(make_error(ErrParse, std::string(file_), one_based(parser_.problem_mark.line),
                               one_based(parser_.problem_mark.column)));
      }
      // Saved first, because yaml_event_delete wipes the event and the switch below still needs
      // its type.
      const yaml_event_type_t type = ev.type;
      // Nodes copy their text out of the event, so it can be deleted right after. Events past the
      // first document are parsed but build nothing.
      if (!first_done) handle(ev);
      yaml_event_delete(&ev);
      switch (type) {
        case YAML_STREAM_END_EVENT:
          if (!root_) return fail(at_start());  // no document at all
          return std::move(*root_);
        case YAML_DOCUMENT_START_EVENT:
          // The first document's end set first_done, so this start belongs to a second one. A
          // closing "..." alone does not get here.
          if (first_done) return fail(at_start());
          break;
        case YAML_DOCUMENT_END_EVENT:
          first_done = true;
          break;
        default:
          break;
      }
    }
  }

 private:
  morvalix::Error at_start() const { return make_error(ErrParse, std::string(file_), 1, 1); }

  void handle(const yaml_event_t& ev) {
    switch (ev.type) {
      case YAML_SCALAR_EVENT:
      case YAML_ALIAS_EVENT:
        if (skipping_ > 0) return;
        add(leaf(ev));
        return;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        if (skipping_ > 0) {
          ++skipping_;
          return;
        }
        // The size plus one is the depth the new collection would have. With 256 open, the next
        // one is replaced by a childless marker at its position.
        if (open_.size() + 1 > static_cast<std::size_t>(kMaxNesting)) {
          Node deep;
          deep.kind = NodeKind::too_deep;
          position(deep, ev);
          add(std::move(deep));
          // Counts the collection left out itself. Starts inside it add one and ends take one off,
          // so its own end event brings this to zero without popping open_.
          skipping_ = 1;
          return;
        }
        open_.push_back(collection(ev));
        return;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (skipping_ > 0) {
          --skipping_;
          return;
        }
        if (!open_.empty()) {
          // Taken off the stack before it is added, because add appends to the innermost open
          // collection, which must by then be the parent.
          Node done = std::move(open_.back());
          open_.pop_back();
          add(std::move(done));
        }
        return;
      default:
        return;
    }
  }

  static void position(Node& n, const yaml_event_t& ev) {
    n.line = one_based(ev.start_mark.line);
    n.column = one_based(ev.start_mark.column);
  }

  static Node leaf(const yaml_event_t& ev) {
    Node n;
    position(n, ev);
    if (ev.type == YAML_ALIAS_EVENT) {
      n.kind = NodeKind::alias;
      n.text = reinterpret_cast<const char*>(ev.data.alias.anchor);
      return n;
    }
    n.kind = NodeKind::scalar;
    // Copied by length, so a scalar with a NUL character inside is not cut short.
    n.text.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
    n.style = scalar_style(ev.data.scalar.style);
    n.tag = scalar_tag(ev, n.text, n.explicit_tag);
    return n;
  }

  static Node collection(const yaml_event_t& ev) {
    Node n;
    position(n, ev);
    if (ev.type == YAML_SEQUENCE_START_EVENT) {
      n.kind = NodeKind::sequence;
      n.style = ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE ? Style::flow : Style::block;
      n.tag = collection_tag(ev.data.sequence_start.tag, "seq", Tag::sequence, n.explicit_tag);
    } else {
      n.kind = NodeKind::mapping;
      n.style = ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE ? Style::flow : Style::block;
      n.tag = collection_tag(ev.data.mapping_start.tag, "map", Tag::mapping, n.explicit_tag);
    }
    return n;
  }

  void add(Node n) {
    if (open_.empty()) {
      // With nothing open, the node is the document's outermost one.
      if (!root_) root_ = std::move(n);
      return;
    }
    open_.back().children.push_back(std::move(n));
  }

  std::string_view file_;
  yaml_parser_t parser_{};
  // False when libyaml could not set up the parser; read then refuses and the destructor has
  // nothing to free.
  bool ready_ = false;
  std::vector<Node> open_;     // the collections being read, outermost first
  std::optional<Node> root_;
  int skipping_ = 0;           // nesting inside a node left out for its depth
};

}  // namespace

Tag ResolvePlain(std::string_view text) {
  if (text.empty()) return Tag::null;
  const char c = text[0];
  // Most plain scalars are words: only these first characters can begin
  // anything but a string.
  if (!(decimal_digit(c) || c == '-' || c == '+' || c == '.' || c == '~' || c == 'n' || c == 'N' || c == 't' ||
        c == 'T' || c == 'f' || c == 'F')) {
    return Tag::string;
  }
  if (null_form(text)) return Tag::null;
  if (bool_form(text)) return Tag::boolean;
  // Must come before the float check, which also accepts bare digits: "12" would otherwise become
  // a float.
  if (int_form(text)) return Tag::integer;
  if (float_form(text)) return Tag::floating;
  if (timestamp_form(text)) return Tag::timestamp;
  return Tag::string;
}

std::optional<json::Ordered> ScalarValue(const Node& n) {
  if (n.kind != NodeKind::scalar) return std::nullopt;
  const std::string_view t = n.text;
  switch (n.tag) {
    case Tag::string:
      return json::Ordered(n.text);
    case Tag::null:
      if (!null_form(t)) return std::nullopt;
      return json::Ordered(nullptr);
    case Tag::boolean:
      if (!bool_form(t)) return std::nullopt;
      // bool_form has already limited the text to six spellings, so the first letter decides.
      return json::Ordered(t[0] == 't' || t[0] == 'T');
    case Tag::integer: {
      if (!int_form(t)) return std::nullopt;
      std::string_view digits = t;
      int base = 10;
      // from_chars reads neither a base prefix nor a plus sign, so both are removed; it does read
      // a minus, which stays. "0o17" is read as "17" in base 8, giving 15.
      if (t.starts_with("0o") || t.starts_with("0x")) {
        base = t[1] == 'o' ? 8 : 16;
        digits.remove_prefix(2);
      } else if (t[0] == '+') {
        digits.remove_prefix(1);
      }
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
      // Also catches overflow: 9223372036854775808 has the right form but does not fit, so there
      // is no value.
      if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      return json::Ordered(v);
    }
    case Tag::floating: {
      if (!float_form(t)) return std::nullopt;
      // Handled apart because from_chars does not know YAML's spellings with a leading point.
      if (special_float(t)) {
        if (t.ends_with("nan") || t.ends_with("NaN") || t.ends_with("NAN")) {
          return json::Ordered(std::numeric_limits<double>::quiet_NaN());
        }
        const double inf = std::numeric_limits<double>::infinity();
        return json::Ordered(t[0] == '-' ? -inf : inf);
      }
      std::string_view digits = t;
      if (digits[0] == '+') digits.remove_prefix(1);
      double v = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // A number too large for a double, such as 1e400, yields no value rather than infinity.
      if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      return json::Ordered(v);
    }
    default:
      return std::nullopt;
  }
}

// The reader lives until the end of this expression, and the returned nodes own their text, so
// nothing in the result points into data.
Result<Node> ReadYAML(std::string_view file, std::string_view data) { return Reader(file, data).read(); }

}  // namespace morvalix::flows::flowfile
