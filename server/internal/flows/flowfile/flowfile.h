// A flow's text as a checked, typed Flow. The YAML becomes a node tree
// (tree.h), the tree a JSON value under the YAML subset of the flow format,
// the value is checked against the embedded schema (format/) and read into
// the records below. Every refusal is one Error {code, file, line, column} at
// the most precise node known; the first one ends the parse. Steps expand
// their variables and validate again one at a time, just before they run.
//
// A Parser is built once and never changes: Parse and ValidateStep run on
// any thread at once. The records are plain values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "common/jsonschema/jsonschema.h"

namespace morvalix::flows::flowfile {

// The codes of this module. Each is the sentinel of its errors, whose text is
// the code alone.
inline constexpr Sentinel ErrParse{"flow_parse_error"};
inline constexpr Sentinel ErrSchemaInvalid{"flow_schema_invalid"};
inline constexpr Sentinel ErrEnvMissing{"env_missing"};

// Where a flow error lies. JSON: "code", then "file", "line" and "column",
// each left out when empty or 0. Line and column are one-based.
struct Error : ErrorDetail {
  std::string code;
  std::string file;
  int line = 0;
  int column = 0;
  const std::string& text() const { return code; }
};

void write(json::Writer& w, const Error& v);

// A morvalix::Error of the code's sentinel, its message the code, carrying
// the record.
morvalix::Error make_error(const Sentinel& code, std::string file = {}, int line = 0, int column = 0);
// The record a flow error carries, or null for any other error.
const Error* as_error(const morvalix::Error& e);

// Variable values by name.
using Env = std::map<std::string, std::string, std::less<>>;

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// What finds an element on the screen; the point form only as the target of
// tap and long_press. JSON keys as the members, each left out when empty,
// false or absent; "index" is written whenever it is set, 0 included.
struct Selector {
  std::string text;
  std::string id;
  std::string label;
  std::string type;
  std::optional<std::int64_t> index;
  bool regex = false;
  std::shared_ptr<const Selector> below;
  std::shared_ptr<const Selector> above;
  std::shared_ptr<const Selector> near;
  std::optional<Point> point;
};
bool operator==(const Selector& a, const Selector& b);

// The argument of type. JSON: "into", "text" and "secret", always written.
struct Type {
  Selector into;
  std::string text;
  bool secret = false;
  bool operator==(const Type&) const = default;
};

// The argument of run. JSON: "file", and "env" when it holds any variable.
struct Subflow {
  std::string file;
  Env env;
  bool operator==(const Subflow&) const = default;
};

json::Ordered to_json(const Point& v);
json::Ordered to_json(const Selector& v);
json::Ordered to_json(const Type& v);
json::Ordered to_json(const Subflow& v);

// Readers from a JSON value, as a step's argument is decoded: a selector
// from a string (its text) or an object; members they do not know are
// passed over (the schema refused them earlier), members of the wrong type
// are refused. The message of a refusal says what was wrong.
Result<void> read_json(const json::Ordered& v, Point& out);
Result<void> read_json(const json::Ordered& v, Selector& out);
Result<void> read_json(const json::Ordered& v, Type& out);
Result<void> read_json(const json::Ordered& v, Subflow& out);
Result<void> read_json(const json::Ordered& v, json::Ordered& out);

// Whether v has a JSON text: no infinite or NaN number anywhere in it.
bool encodable(const json::Ordered& v);

// A step's argument: a Selector for tap, long_press, see, not_see and
// wait_for, a Type for type, the JSON value (objects with their members in
// key order) for every other command and after Expand.
using Argument = std::variant<json::Ordered, Selector, Type>;

struct Step {
  std::string command;
  Argument value;
  std::vector<std::string> platform;  // empty: every platform
  double timeout = 0;                 // seconds; 0 when the step gives none
  bool optional = false;
  std::string label;
  std::string file;
  int line = 0, column = 0;  // where the step's mapping begins

  // The argument as JSON (a typed one in its object form); ErrSchemaInvalid
  // at the step when it has no JSON text.
  Result<json::Ordered> ArgumentJSON() const;

  // Fills target from the argument as its JSON reads; any failure is
  // ErrSchemaInvalid at the step. Records of other modules decode the same
  // way through a read_json(const json::Ordered&, T&) of their own.
  template <class T>
  Result<void> Decode(T& target) const {
    auto v = ArgumentJSON();
    if (!v) return fail(v.error());
    if (!read_json(*v, target)) return fail(position_error(ErrSchemaInvalid));
    return {};
  }

  // The step with every variable reference of its argument (in every
  // string, at any depth; keys stay) and of its label replaced, in one pass.
  // The argument becomes its JSON form. A reference to a name without a value
  // is ErrEnvMissing at the step.
  Result<Step> Expand(const Env& env) const;

  morvalix::Error position_error(const Sentinel& code) const { return make_error(code, file, line, column); }
};

struct Flow {
  std::int64_t version = 0;
  std::string name;
  std::map<std::string, std::string> app;  // platform to web URL, bundle id or package
  std::vector<std::string> tags;
  Env env;
  double timeout = 0;  // seconds per step; 5 when the file gives none
  std::vector<Step> steps;
  std::string file;

  // A copy whose name and app entry for platform have their variables
  // expanded. A missing name is ErrEnvMissing, an empty name or app (or none
  // for platform) ErrSchemaInvalid, both at line 1, column 1 of the file.
  Result<Flow> ExpandMetadata(std::string_view platform, const Env& env) const;
};

// The flow timeout where a file gives none.
inline constexpr double kDefaultTimeout = 5;

// Replaces each ${NAME} of s (NAME a letter or underscore, then letters,
// digits and underscores) with its value, left to right, without scanning
// what was inserted; anything else stays as written. False, with out
// unspecified, when a name has no value.
bool ReplaceReferences(std::string_view s, const Env& env, std::string& out);

class Parser {
 public:
  // The flow in data, parsed under the name file.
  Result<Flow> Parse(std::string_view file, std::string_view data) const;

  // The step's command and argument against the step rules (its modifiers
  // were checked with the file); ErrSchemaInvalid at the step.
  Result<void> ValidateStep(const Step& step) const;

 private:
  friend Result<Parser> NewParser(std::string_view raw);
  Parser(jsonschema::Schema file, jsonschema::Schema step) : file_(std::move(file)), step_(std::move(step)) {}

  jsonschema::Schema file_;
  jsonschema::Schema step_;
};

// A Parser over the schema document raw (format::Schema() in use). Any
// failure is ErrSchemaInvalid without a position.
Result<Parser> NewParser(std::string_view raw);

}  // namespace morvalix::flows::flowfile
