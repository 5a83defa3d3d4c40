// The check for JSON text that is stored as received (request bodies): every
// string, keys included, is valid UTF-8 without lone surrogates or NUL, where
// the readers of parse.h would quietly put U+FFFD or keep the NUL. Stateless;
// safe from any thread.
#pragma once

#include <string_view>

#include "common/error/error.h"
#include "common/jsonread/parse.h"

namespace morvalix::jsonread {

// Checks the JSON value at the start of text (after white space; what
// follows is left alone): well-formed, nested at most max_depth, and its
// strings clean. Failures wrap ErrSyntax and say what was found where.
Result<void> check_text(std::string_view text, int max_depth = kDefaultMaxDepth);

}  // namespace morvalix::jsonread
