// The 17 scalar SQL functions every connection registers before its first
// statement: the schema's defaults, generated columns, checks and triggers
// call them. Functions hold no shared mutable state and run on all
// connections at once.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/store/db/sqlfn/value.h"

namespace morvalix::store::db::sqlfn {

struct Function {
  std::string Name;
  int Args = 0;
  bool Deterministic = false;
  std::function<Result<Value>(std::span<const Value>)> Call;
};

using NowFn = std::function<timefmt::Time()>;

// A fresh list of the 17 functions, in registration order; `now` is bound
// to the given clock (the pool passes each connection's statement clock).
std::vector<Function> Functions(NowFn now);

// A version 7 UUID in canonical lower-case form.
Result<std::string> NewUUID7();

// Jaccard similarity of the token sets of two texts, in [0, 1].
double MemoryOverlap(std::string_view a, std::string_view b);
// MemoryOverlap in two steps, for a caller that compares one text with
// many: the tokens it compares, and their similarity.
std::vector<std::string> OverlapTokens(std::string_view text);
double TokenOverlap(const std::vector<std::string>& a, const std::vector<std::string>& b);
// True when two memories about a similar subject share most of their words
// (by folded and stemmed forms) while neither text covers the other.
bool MemoryConflict(std::string_view subject_a, std::string_view text_a, std::string_view subject_b,
                    std::string_view text_b);

}  // namespace morvalix::store::db::sqlfn
