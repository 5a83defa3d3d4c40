// Strict JSON reading for records whose bytes matter: a parser that refuses
// what nlohmann would quietly accept (duplicate keys, unbounded nesting) and
// keeps integers apart from floats, and compact(), which re-encodes a value
// that passes through without touching the written form of its numbers.
// All of them read through the scanner of pull.h, as the link's records do.
// Stateless functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::jsonread {

// Text that is not JSON (syntax, depth, duplicate keys, trailing content).
inline constexpr Sentinel ErrSyntax{"invalid json"};

// Deep enough for every record of the system, shallow enough that the
// recursive reader cannot exhaust the stack.
inline constexpr int kDefaultMaxDepth = 512;

enum class Duplicates {
  refuse,     // a key twice in one object is an error
  last_wins,  // the later value replaces the earlier one (peers that decode into maps)
};

struct ParseOptions {
  int max_depth = kDefaultMaxDepth;
  Duplicates duplicates = Duplicates::refuse;
};

// Parses exactly one JSON value; white space may surround it, nothing else.
// Integers without fraction or exponent stay integers (non-negative ones as
// unsigned, negative ones as signed, like nlohmann); integers beyond 64 bits
// and every number with a fraction or exponent become floats. Invalid UTF-8
// and lone surrogate escapes in strings read as U+FFFD.
Result<json::Ordered> parse(std::string_view text, ParseOptions opts = {});

// Parses the JSON value at the start of text (after white space) and reports
// how many bytes it took; what follows is left alone. For answers that embed
// a JSON document in other text.
struct Prefix {
  json::Ordered value;
  std::size_t consumed = 0;
};
Result<Prefix> parse_prefix(std::string_view text, ParseOptions opts = {});

// Whether the JSON value at the start of text (after white space) nests at
// most max_depth arrays and objects. A byte scan without recursion that stops
// where that value ends and checks nothing else, for text that goes on to a
// reader whose later steps recurse (nlohmann's copies, comparisons and
// encoding): deep input is refused before it can exhaust the stack.
bool nesting_within(std::string_view text, int max_depth = kDefaultMaxDepth);

// True when text is exactly one JSON value (duplicate keys allowed).
bool valid(std::string_view text, int max_depth = kDefaultMaxDepth);

// The text of one JSON value without insignificant white space. Numbers and
// string escapes stay as written; with escape_html, '<', '>', '&', U+2028 and
// U+2029 inside strings become \u escapes. Invalid UTF-8 in strings becomes
// \ufffd so the result is always valid UTF-8.
Result<std::string> compact(std::string_view raw, bool escape_html = true);
Result<void> append_compact(std::string& out, std::string_view raw, bool escape_html = true);

// Appends the text of a string that a scan has already found valid (its
// quotes included) as compact() writes it: escapes stay as written, invalid
// UTF-8 becomes \ufffd and, with escape_html, '<', '>', '&', U+2028 and
// U+2029 become \u escapes.
void append_scanned_string(std::string& out, std::string_view body, bool escape_html);

// One member of a top-level object with the written text of its value, for
// records that keep some members as raw JSON text.
struct RawMember {
  std::string key;
  std::string_view value;  // points into the parsed text
};
// The members of the object that text holds, in written order, duplicates kept.
Result<std::vector<RawMember>> object_members(std::string_view text, int max_depth = kDefaultMaxDepth);

// The written text of each element of the array that text holds.
Result<std::vector<std::string_view>> array_elements(std::string_view text, int max_depth = kDefaultMaxDepth);

}  // namespace morvalix::jsonread
