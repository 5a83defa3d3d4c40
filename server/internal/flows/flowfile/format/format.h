// The flow format's data: the embedded schema "Halvorek test v1" (JSON
// Schema draft 2020-12, RE2 patterns) and the guide that agents read before
// they write a flow. Both are the bytes of the files beside this header,
// compiled into the program; constant, safe from any thread.
#pragma once

#include <string_view>

namespace morvalix::flows::flowfile::format {

// The identifier the schema is registered and compiled under; the step rules
// compile on their own from kStepFragment of it.
inline constexpr std::string_view kSchemaURI = "http://morvalix.localhost/contracts/test_v1.schema.json";
inline constexpr std::string_view kStepFragment = "#/$defs/step";

// test_v1.schema.json.
std::string_view Schema();

// cheat_sheet.md: the guide, returned to agents as it is.
std::string_view CheatSheet();

}  // namespace morvalix::flows::flowfile::format
