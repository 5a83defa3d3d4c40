// JSON Schema (draft 2020-12) for the schemas the system embeds: type,
// properties, required, additionalProperties, items, minItems, maxItems,
// minLength and maxLength (in code points), minimum, maximum, enum, $ref to
// "#/$defs/<name>" and $defs, with boolean schemas; $schema, $id, title and
// description are read and ignored. A schema with any other keyword does
// not compile, so that a rule a later schema adds is never skipped silently.
// A compiled Schema is immutable: Validate may run on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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

class Schema {
 public:
  // `resource` names the schema in error texts ("team.json").
  static Result<Schema> Compile(std::string_view resource, const json::Ordered& doc);

  // ErrInvalid with the place and the rule of the first violation, as in
  // "team.json: /options: 2 items, fewer than 3".
  Result<void> Validate(const json::Ordered& value) const;

  struct Node;

 private:
  std::string resource_;
  std::shared_ptr<const std::vector<Node>> nodes_;
};

}  // namespace morvalix::jsonschema
