// Import of a pasted curl command line as an editable request. Words are split
// with POSIX shell quoting and line continuations only; options that need
// files, the network or behaviour the request tool lacks are refused.
// Stateless; callable from any thread.
#pragma once

#include <string_view>

#include "server/internal/apitool/apitool.h"

namespace morvalix::apitool::curl {

// The request the command line describes, or "api_curl_invalid" (no detail)
// for every refusal.
morvalix::Result<Input> Parse(std::string_view command);

}  // namespace morvalix::apitool::curl
