/*
 * Turns JSON text into a Value tree and back without passing a number through a double. Parse has
 * the raw text checked, then lets nlohmann's event parser drive a Builder, which keeps the open
 * containers on a stack and places each finished value in the one on top; a value finished with
 * the stack empty is the root. An event that returns false stops the parser, and the reason is
 * kept for the result. Write walks a tree in stored order, and Encode collects that into a string.
 */
#include "server/internal/memorytransfer/value.h"

#include <nlohmann/json.hpp>

#include "common/jsonread/strict.h"

namespace morvalix::memorytransfer {

namespace {

// Builds a Value from nlohmann's event parser, which hands over the written
// text of every float (nlohmann itself would keep only the double).
class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit Builder(int max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Value{}); }
  bool boolean(bool b) { return put(Value::Boolean(b)); }
  bool number_integer(number_integer_t v) { return put(Value::Number(std::to_string(v))); }
  bool number_unsigned(number_unsigned_t v) { return put(Value::Number(std::to_string(v))); }
  bool number_float(number_float_t, const string_t& written) { return put(Value::Number(written)); }
  bool string(string_t& s) { return put(Value::String(std::move(s))); }
  bool binary(binary_t&) { return fail_with("binary value"); }

  bool start_object(std::size_t) { return open(Value::Kind::object); }
  // The name goes in at once with a null placeholder, which the next value event overwrites
  // through put(). A repeated name is refused before anything is added.
  bool key(string_t& k) {
    Value& obj = stack_.back();
    for (const auto& m : obj.members) {
      if (m.first == k) return fail_with("member \"" + k + "\" repeated");
    }
    obj.members.emplace_back(std::move(k), Value{});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    return fail_with(e.what());
  }

  // Moves the root out, hence callable only on an rvalue. A recorded reason is added to the
  // ErrJSON text; without one, an unfinished root still fails.
  Result<Value> result() && {
    if (!error_.empty()) return fail(Error(ErrJSON).with_message(std::string(ErrJSON.text) + ": " + error_));
    if (!done_) return fail(ErrJSON);
    return std::move(root_);
  }

 private:
  // Only the first reason is kept, since it is the cause of the stop.
  bool fail_with(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  // Places a finished value into its container (or as the root).
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Value& top = stack_.back();
    if (top.kind == Value::Kind::array) {
      top.items.push_back(std::move(v));
    } else {
      // The member just added by key() is the one waiting for this value.
      top.members.back().second = std::move(v);
    }
    return true;
  }

  bool open(Value::Kind kind) {
    // With a limit of 2, "[[" fills the stack and a third "[" is refused. Scalars take no level.
    if (static_cast<int>(stack_.size()) >= max_depth_) return fail_with("exceeded max depth");
    Value v;
    v.kind = kind;
    stack_.push_back(std::move(v));
    return true;
  }

  bool close() {
    // Taken off the stack before put(), so that the top is then the parent container.
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(v));
  }

  int max_depth_;
  std::vector<Value> stack_;
  Value root_;
  bool done_ = false;
  std::string error_;
};

}  // namespace

Value Value::String(std::string s) {
  Value v;
  v.kind = Kind::string;
  v.text = std::move(s);
  return v;
}

Value Value::Number(std::string text) {
  Value v;
  v.kind = Kind::number;
  v.text = std::move(text);
  return v;
}

Value Value::Boolean(bool b) {
  Value v;
  v.kind = Kind::boolean;
  v.flag = b;
  return v;
}

// Any kind but an object has no members and so gives null. The pointer is into this value and
// lasts only while members stays unchanged.
const Value* Value::find(std::string_view name) const {
  for (const auto& m : members) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

Result<Value> Parse(std::string_view text, int max_depth) {
  // The checks every request body gets: nlohmann takes "\u0000" and a lone
  // surrogate escape into a string without a word.
  if (auto clean = jsonread::check_text(text, max_depth); !clean) {
    return fail(Error(ErrJSON).with_message(std::string(ErrJSON.text) + ": " + clean.error().message()));
  }
  Builder b(max_depth);
  // The event parser keeps its own stack and reports every failure through
  // parse_error, so nothing here throws or recurses per level.
  nlohmann::json::sax_parse(text, &b, nlohmann::json::input_format_t::json, true, false);
  // The parser's own return value is not needed: b already holds the error or the root.
  return std::move(b).result();
}

void Write(json::Writer& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::null:
      w.null();
      return;
    case Value::Kind::boolean:
      w.boolean(v.flag);
      return;
    case Value::Kind::number:
      // Written unquoted and unchecked, so a Value made by Value::Number must already hold valid
      // JSON number text.
      w.raw(v.text);
      return;
    case Value::Kind::string:
      w.string(v.text);
      return;
    case Value::Kind::array:
      w.begin_array();
      for (const auto& item : v.items) Write(w, item);
      w.end_array();
      return;
    case Value::Kind::object:
      w.begin_object();
      for (const auto& [name, member] : v.members) {
        w.key(name);
        Write(w, member);
      }
      w.end_object();
      return;
  }
}

std::string Encode(const Value& v) {
  json::Writer w;
  Write(w, v);
  return w.take();
}

}  // namespace morvalix::memorytransfer
