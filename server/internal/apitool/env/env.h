// Request environments: the project's "http-client.env.json" (values that may
// be shown) and "http-client.private.env.json" (the user's private values),
// merged into named environments; the local-host rule the sending step's
// write checks use; and the masking of every private value wherever the tool
// shows or stores text. No state: a Set is a plain value, and every function
// may be called from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/json/json.h"
#include "server/internal/apitool/apitool.h"

namespace morvalix::apitool::env {

// Six times U+2022 BULLET.
inline constexpr std::string_view kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";
// The environment of a project whose files name none.
inline constexpr std::string_view kDefaultName = "Yerel";
inline constexpr std::string_view kPublicFile = "http-client.env.json";
inline constexpr std::string_view kPrivateFile = "http-client.private.env.json";

struct Environment {
  std::string name;
  std::map<std::string, std::string> values;  // variable name -> value text
};

struct Set {
  std::vector<Environment> environments;  // never empty
  std::vector<std::string> secrets;       // the private values, no repeats
  bool found = false;                     // either file exists

  // The environment of that exact name; "" picks "Yerel" when there is one,
  // else the first. "api_env_not_found" otherwise.
  morvalix::Result<Environment> Select(std::string_view name) const;
  // One listed view per environment, in order.
  std::vector<Env> Views() const;
};

// The environments of the folder `dir` (or, when it holds neither file, of
// its "api" folder). "api_internal" when the folder cannot be opened,
// "api_parse_failed" when a file exists and cannot be read or has the wrong
// shape, the context's error when it is done.
morvalix::Result<Set> Load(const Context& ctx, const std::string& dir);

// Whether a host name or address is this machine.
bool Local(std::string_view host);
// Whether a base URL points away from this machine; "" does not.
bool Remote(std::string_view address);

// The value text of a JSON value: a string as it is, anything else compact.
std::string String(const json::Ordered& v);

// Every form in which a secret can show up in a request or an answer: as it
// is, query- and path-escaped, HTML-escaped, inside a JSON string and inside
// a double-quoted literal. All forms of all secrets, longest first.
std::vector<std::string> Forms(const std::vector<std::string>& secrets);

// The text with every form of every secret replaced by kMask.
std::string Text(std::string_view s, const std::vector<std::string>& secrets);

// A record's JSON text with every form of every secret in its string values
// masked; keys sorted, numbers as written. {"code":"api_internal"} when the
// text does not read back.
std::string MaskJSON(std::string_view json, const std::vector<std::string>& secrets);

template <class T>
std::string Mask(const T& record, const std::vector<std::string>& secrets) {
  return MaskJSON(apitool::to_json(record), secrets);
}

// The same bytes for a run's result and a batch, written in one pass: they
// are the largest records the tool answers.
std::string Mask(const apitool::Result& record, const std::vector<std::string>& secrets);
std::string Mask(const Batch& record, const std::vector<std::string>& secrets);

struct Clipped {
  std::string text;
  bool truncated = false;
};

// The masked text cut to at most `limit` bytes of valid UTF-8. When
// `truncated` says the text is the head of a longer one, a secret cut off at
// its end is masked too.
Clipped Clip(std::string_view text, const std::vector<std::string>& secrets, std::size_t limit, bool truncated);

}  // namespace morvalix::apitool::env
