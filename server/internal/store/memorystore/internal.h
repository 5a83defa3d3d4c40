// Helpers shared by the memory store's record and operation files.
#pragma once

#include <string>
#include <string_view>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/memory_types.h"

namespace morvalix::store::memorystore {

// The first n characters (code points) of s.
std::string first_chars(std::string_view s, std::size_t n);
// Keys split at line feeds and cleaned with the subject; unusable ones empty.
void clean_keys(Memory& m);
// The quote redacted and cut to kMaxQuoteChars.
void cut_quote(Memory& m);
// The record read of id on q; ErrMemoryNotFound when there is none.
Result<Memory> read_memory(const Context& ctx, db::Querier& q, const std::string& id);

}  // namespace morvalix::store::memorystore
