/*
 * Decides whether a message asks for something to be remembered by matching its folded text
 * against one pattern for requests and one for refusals.
 */
#include "server/internal/memory/saveintent/saveintent.h"

#include <re2/re2.h>

#include "server/internal/store/db/sqlfn/fts.h"

namespace morvalix::memory::saveintent {

namespace {

// \b is an ASCII word boundary in RE2, which the folded text needs.
const RE2& save_pattern() {
  // Without multi-line mode ^ matches just the start of the text, so the line break in the class
  // is what lets "remember" open a later line.
  static const RE2 re(
      R"(\b(hafizaya kaydet|remember (this|that|the|my|our)|save( [a-z]+){0,6} to memory)\b)"
      R"(|(^|[.!?\n])\s*(please\s+)?remember\b)");
  return re;
}

const RE2& refusal_pattern() {
  static const RE2 re(
      R"(\b(do not|don't|dont|never) (save|remember)\b|\bhafizaya kaydet(me|meyin|meyelim)\b)"
      R"(|\b(do you|you|i) remember\b)");
  return re;
}

[[maybe_unused]] const bool kCompiled = [] {
  save_pattern();
  refusal_pattern();
  return true;
}();

}  // namespace

bool Requested(std::string_view text) {
  const std::string folded = store::db::sqlfn::Fold(text);
  // The piece points into folded, which must outlive it.
  const re2::StringPiece input(folded.data(), folded.size());
  return RE2::PartialMatch(input, save_pattern()) && !RE2::PartialMatch(input, refusal_pattern());
}

}  // namespace morvalix::memory::saveintent
