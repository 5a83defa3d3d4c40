// The JSON library, without the bodies of its two string literal operators
// (`_json` and `_json_pointer`), which nothing in the project uses. Include
// it instead of <nlohmann/json.hpp>.
//
// The library defines them as inline functions that call its parser over a
// range of characters. GCC instantiates what an inline function's body uses
// whether or not anything calls it, at the end of every object that includes
// it (a precompiled header leaves that work to each object that loads it):
// the whole parser, its lexer and its callbacks, 0.5 to 1 CPU-s an object,
// most of what an object with only the shared headers costs. For the include
// alone each name is a function-like macro, so that the library's
// `operator "" _json(const char* s, std::size_t n) { ... }` reads as a
// declaration of the operator followed by a function template, never
// instantiated, that takes the body. A literal used anyway fails to link. (A
// library that spells the operators `operator""_json`, one token, is left as
// it is and keeps them.)
#pragma once

#include <cstddef>

// NOLINTBEGIN(cppcoreguidelines-macro-usage)
#define _json(...) \
  _json(__VA_ARGS__);  \
  template <class C>   \
  auto morvalix_unused_json_literal(const C* s, std::size_t n)
#define _json_pointer(...)   \
  _json_pointer(__VA_ARGS__); \
  template <class C>          \
  auto morvalix_unused_json_pointer_literal(const C* s, std::size_t n)
#include <nlohmann/json.hpp>
#undef _json
#undef _json_pointer
// NOLINTEND(cppcoreguidelines-macro-usage)
