// JSON Schema (draft 2020-12) for the schemas the system embeds: type,
// properties, patternProperties, propertyNames, required,
// additionalProperties, minProperties, items, minItems, maxItems,
// uniqueItems, minLength and maxLength (in code points), pattern (RE2
// syntax, unanchored), minimum, exclusiveMinimum, maximum, enum, const,
// oneOf, anyOf, not, if with then, $ref to "#/$defs/<name>" and $defs, with
// boolean schemas; format "email" when the compile options assert it;
// $schema, title, description and default (annotations the validator never
// applies) are read and ignored, $id is allowed at a document's root only. A
// schema with any other keyword does not compile, so that a rule a later
// schema adds is never skipped silently.
// A compiled Schema is immutable: Validate may run on any thread. A Registry
// is filled before it is shared; Compile on it may then run on any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::jsonschema {

// A schema that uses an unsupported keyword or is malformed.
inline constexpr Sentinel ErrSchema{"invalid json schema"};
// A value that the schema refuses.
inline constexpr Sentinel ErrInvalid{"json schema violation"};

// How deep Validate follows a value through nested arrays and objects; a
// deeper value is refused rather than followed.
inline constexpr int kMaxDepth = 512;

// One refusal in the error tree: where in the value it lies (object keys and
// decimal list indexes, unescaped), the schema keyword that refused it
// ("#/$defs/step/oneOf"), what is wrong, and the refusals beneath it (the
// failed alternatives of a oneOf, the member refusals of the whole value).
// A refusal without causes is a leaf: a rule the value itself breaks. A
// member that additionalProperties refuses lies at the member; a member name
// that propertyNames refuses, at its object.
struct ValidationError {
  std::vector<std::string> instance_location;
  std::string keyword_location;
  std::string message;
  std::vector<ValidationError> causes;
};

// The tree that ValidateTree's error carries; find it with
// err.detail<jsonschema::ErrorTree>().
struct ErrorTree : ErrorDetail {
  explicit ErrorTree(ValidationError r) : root(std::move(r)) {}
  ValidationError root;  // at the value's root, its causes every refusal found
};

struct Options {
  // "format": "email" is asserted: a string must be an RFC 5321 mailbox (a
  // dot-string or quoted local part of at most 64 octets, "@", a domain or
  // an IPv4 or IPv6 address literal; 254 octets at most). Without it, and
  // for any other format name, "format" does not compile: an annotation
  // taken for a check would let through what the schema's author meant to
  // refuse.
  bool assert_email = false;
};

// Whether s is an RFC 5321 mailbox, as format "email" asserts it.
bool mailbox(std::string_view s);

class Schema {
 public:
  // `resource` names the schema in error texts ("team.json").
  static Result<Schema> Compile(std::string_view resource, const json::Ordered& doc, Options options = {});

  // ErrInvalid with the place and the rule of the first violation, as in
  // "team.json: /options: 2 items, fewer than 3".
  Result<void> Validate(const json::Ordered& value) const;

  // ErrInvalid carrying an ErrorTree of every refusal (its message is the
  // first leaf's, written as Validate writes it). A valid value costs what
  // Validate costs; the tree is built only for a refused one.
  Result<void> ValidateTree(const json::Ordered& value) const;

  struct Node;

 private:
  friend class Registry;
  std::string resource_;
  std::shared_ptr<const std::vector<Node>> nodes_;
  int root_ = 0;
};

// Schema documents by their absolute identifier URI, so that a part of one
// ("<uri>#/$defs/step") compiles on its own with the definitions it refers to.
class Registry {
 public:
  // Registers doc under uri: absolute (a scheme), without a fragment. A
  // document's own root "$id", when it has one, must be that URI.
  Result<void> Add(std::string_view uri, json::Ordered doc);

  // Compiles the document registered under the URI part of ref, rooted at
  // the JSON pointer of its fragment ("" or "#" for the whole document).
  Result<Schema> Compile(std::string_view ref, Options options = {}) const;

 private:
  std::map<std::string, json::Ordered, std::less<>> docs_;
};

}  // namespace morvalix::jsonschema
