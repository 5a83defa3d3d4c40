/*
 * Builds the list of functions that SQL statements can call for time, ids, text search and memory
 * rules, and holds the word-overlap measures behind two of them. Functions wraps plain C++ calls
 * in lambdas that turn SQL values into texts and results back into values. A NULL argument gives
 * NULL and a value of another type is an error, except that memory_eligible reads NULL in its last
 * three arguments as empty text. The overlap measures come in two kinds: TokenOverlap compares
 * exact folded tokens, while conflict_overlap also lets words match through their stems.
 */
#include "server/internal/store/db/sqlfn/functions.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "common/ids/ids.h"
#include "common/text/text.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/db/sqlfn/fts.h"

namespace morvalix::store::db::sqlfn {

namespace {

Error wrong_type(const Value& v) { return Error(fmt::format("expected text, got {}", type_name(v))); }

// Maps every code point by its simple Unicode case mapping.
template <class Map>
std::string map_case(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto r = text::decode_rune(s, i);
    if (!r.valid) {
      out.push_back(s[i]);  // keep bytes that are not UTF-8 as they are
      i += 1;
      continue;
    }
    // The mapping gives one code point for one, so a letter whose capital form needs two, such as
    // ß, stays as it is.
    text::append_utf8(out, static_cast<char32_t>(map(static_cast<UChar32>(r.cp))));
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

// A one-argument text function: NULL gives NULL, a non-text value fails.
Function text_fn(std::string name, std::function<Value(std::string_view)> fn) {
  // The 1 declares the number of arguments, which is why args[0] is read without a size check.
  return Function{std::move(name), 1, true, [fn = std::move(fn)](std::span<const Value> args) -> Result<Value> {
                    const Value& a = args[0];
                    if (is_null(a)) return Value(Null{});
                    auto* s = std::get_if<std::string>(&a);
                    if (s == nullptr) return fail(wrong_type(a));
                    return fn(*s);
                  }};
}

// The first N arguments as texts, checked in order: a NULL makes the
// function's value NULL (no texts), a value of another type an error.
template <std::size_t N>
Result<std::optional<std::array<const std::string*, N>>> text_args(std::span<const Value> a) {
  std::array<const std::string*, N> t{};
  for (std::size_t i = 0; i < N; ++i) {
    if (is_null(a[i])) return std::nullopt;
    t[i] = std::get_if<std::string>(&a[i]);
    if (t[i] == nullptr) return fail(wrong_type(a[i]));
  }
  return t;
}

// Overlap of two texts' sorted distinct word lists (both from Words).
struct WordOverlap {
  std::size_t matched = 0;
  // Both list sizes less the matched pairs, because a pair counts once: 3 and 4 words with 2 pairs
  // give 5.
  std::size_t unions = 0;
  std::size_t smaller = 0;
};

std::vector<std::string> sorted_words(std::string_view s) {
  auto w = Words(s);
  std::sort(w.begin(), w.end());
  w.erase(std::unique(w.begin(), w.end()), w.end());
  return w;
}

// Pairs each word of one text with at most one word of the other that shares any of its forms. The
// pairing takes the first free partner and never goes back, so its count can depend on which text
// leads; that is why the two are put in order first.
WordOverlap conflict_overlap(std::string_view x, std::string_view y) {
  // Order the pair so the measure is symmetric.
  std::string_view left = x, right = y;
  if (!(x <= y)) std::swap(left, right);
  auto L = sorted_words(left);
  auto R = sorted_words(right);
  std::unordered_map<std::string, std::vector<std::size_t>> index;
  for (std::size_t i = 0; i < R.size(); ++i) {
    // Equal forms enter the same position more than once, which does no harm, as taken lets a
    // position be used a single time.
    for (auto& f : forms(R[i])) index[f].push_back(i);
  }
  std::vector<bool> taken(R.size(), false);
  std::size_t matched = 0;
  for (const auto& w : L) {
    bool done = false;
    for (auto& f : forms(w)) {
      auto it = index.find(f);
      if (it == index.end()) continue;
      for (std::size_t pos : it->second) {
        // A word already paired cannot serve again: test and tests against tests alone give one
        // match, so unions is 2 + 1 - 1 = 2.
        if (!taken[pos]) {
          taken[pos] = true;
          ++matched;
          done = true;
          break;
        }
      }
      if (done) break;
    }
  }
  return WordOverlap{matched, L.size() + R.size() - matched, std::min(L.size(), R.size())};
}

std::vector<std::string> split_spaces(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    // Empty pieces are skipped, so an empty text gives an empty list and not one empty token that
    // TokenOverlap would count as a word.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

Result<std::string> NewUUID7() {
  unsigned char b[16];
  // Fills all 16 bytes; the time, version and variant are then written over their places and the
  // rest stays random.
  if (auto r = ids::random_bytes(b); !r) return fail(r.error().wrap("uuid7"));
  auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Writes the low 48 bits of the millisecond clock with the highest byte first, so ids sort by
  // creation time as text. Ids made in the same millisecond have no fixed order.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0f));  // version 7
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3f));  // RFC 9562 variant
  std::string hex = text::lower_hex(b, sizeof b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::vector<std::string> OverlapTokens(std::string_view text) { return split_spaces(FTSTokens(text)); }

double MemoryOverlap(std::string_view a, std::string_view b) { return TokenOverlap(OverlapTokens(a), OverlapTokens(b)); }

// Both lists must be free of repeats and B must be sorted in byte order, as OverlapTokens returns
// them. The result is shared words over all distinct words: {a, b, c} and {b, c, d} share 2 of 4,
// which gives 0.5.
double TokenOverlap(const std::vector<std::string>& A, const std::vector<std::string>& B) {
  std::size_t shared = 0;
  for (const auto& w : A) {
    if (std::binary_search(B.begin(), B.end(), w)) ++shared;
  }
  std::size_t unions = A.size() + B.size() - shared;
  // Two empty lists have nothing in common and give 0 instead of a division by zero.
  if (unions == 0) return 0;
  return static_cast<double>(shared) / static_cast<double>(unions);
}

// Two memories conflict when they are about a similar subject and their texts overlap clearly
// without one covering the other. An empty subject on either side rules a conflict out, and so do
// identical texts.
bool MemoryConflict(std::string_view subject_a, std::string_view text_a, std::string_view subject_b,
                    std::string_view text_b) {
  if (subject_a.empty() || subject_b.empty()) return false;
  if (text_a == text_b) return false;
  if (subject_a != subject_b) {
    auto s = conflict_overlap(subject_a, subject_b);
    // Differing subjects need at least a quarter of their words in common. Subjects without any
    // words have a union of 0 and skip this test, so the texts alone decide.
    if (s.unions != 0 && static_cast<double>(s.matched) / static_cast<double>(s.unions) < 0.25) return false;
  }
  auto t = conflict_overlap(text_a, text_b);
  // This also protects the division below: a text without words has smaller and matched both at 0
  // and returns here, so unions is never 0 afterwards.
  if (t.matched == t.smaller) return false;  // one text covers the other
  // With five words on each side, three pairs give 3 / 7, about 0.43, and count as a conflict; two
  // pairs give 2 / 8, or 0.25, and do not.
  return static_cast<double>(t.matched) / static_cast<double>(t.unions) >= 0.4;
}

// The flag after the argument count is false only for now and uuid7, whose value differs from one
// call to the next. A new function has to be given the right flag as well as the right count.
std::vector<Function> Functions(NowFn now) {
  std::vector<Function> fns;
  // Matches the number of functions added below; if the list grows past it, the vector just
  // reallocates.
  fns.reserve(18);
  fns.push_back(Function{"now", 0, false, [now = std::move(now)](std::span<const Value>) -> Result<Value> {
                           // The clock is asked again on each call; nothing here holds one time
                           // for a whole statement.
                           return Value(timefmt::utc_micro(now()));
                         }});
  fns.push_back(Function{"uuid7", 0, false, [](std::span<const Value>) -> Result<Value> {
                           auto id = NewUUID7();
                           if (!id) return fail(id.error());
                           return Value(std::move(*id));
                         }});
  // Shares its name with SQLite's built-in, which by default changes ASCII letters only; this one
  // also turns Ş into ş.
  fns.push_back(text_fn("lower", [](std::string_view s) { return Value(map_case(s, u_tolower)); }));
  fns.push_back(text_fn("upper", [](std::string_view s) { return Value(map_case(s, u_toupper)); }));
  fns.push_back(text_fn("fts_tokens", [](std::string_view s) { return Value(FTSTokens(s)); }));
  fns.push_back(text_fn("fts_body", [](std::string_view s) { return Value(FTSBody(s)); }));
  fns.push_back(text_fn("fts_stems", [](std::string_view s) { return Value(FTSStems(s)); }));
  fns.push_back(text_fn("fts_words", [](std::string_view s) { return Value(FTSWords(s)); }));
  fns.push_back(text_fn("fts_technical", [](std::string_view s) { return Value(FTSTechnical(s)); }));
  fns.push_back(text_fn("search_fold", [](std::string_view s) { return Value(Fold(s)); }));
  fns.push_back(text_fn("fts_any", [](std::string_view s) { return Value(FTSAny(s)); }));
  fns.push_back(text_fn("memory_normalize", [](std::string_view s) { return Value(memory::safety::Normalize(s)); }));
  fns.push_back(text_fn("memory_fingerprint", [](std::string_view s) { return Value(memory::safety::Fingerprint(s)); }));
  fns.push_back(text_fn("memory_has_secret", [](std::string_view s) {
    // The sense is turned round here: a true result from Scan gives 0 and a false one gives 1.
    return Value(std::int64_t{memory::safety::Scan(s) ? 0 : 1});
  }));
  // The exact-match test of search scoring, once per hit: no JSON list of
  // the text's words and no lower() call per word.
  fns.push_back(Function{"fts_has_word", 2, true, [](std::span<const Value> a) -> Result<Value> {
                           auto t = text_args<2>(a);
                           if (!t) return fail(t.error());
                           // The error has to be ruled out first; only then does an empty optional
                           // mean that an argument was NULL.
                           if (!*t) return Value(Null{});
                           const auto& [text, word] = **t;
                           return Value(std::int64_t{HasWord(*text, *word) ? 1 : 0});
                         }});
  // Called for every record a search counts: the columns are read in place.
  fns.push_back(Function{"memory_eligible", 6, true, [](std::span<const Value> a) -> Result<Value> {
                           // All three NULL checks come before any type check, so a NULL in the
                           // third place gives NULL even if the first is a number. text_args would
                           // report the number as an error.
                           for (int i = 0; i < 3; ++i) {
                             if (is_null(a[i])) return Value(Null{});
                           }
                           // The views start out empty, which is what a skipped NULL leaves
                           // behind. They point into the arguments and are used only within this
                           // call.
                           std::string_view t[6];
                           for (int i = 0; i < 6; ++i) {
                             if (is_null(a[i])) continue;  // origin, stated_by, source_kind: NULL is empty
                             auto* s = std::get_if<std::string>(&a[i]);
                             if (s == nullptr) return fail(wrong_type(a[i]));
                             t[i] = *s;
                           }
                           return Value(std::int64_t{memory::safety::RecallEligible(t[0], t[1], t[2], t[3], t[4], t[5]) ? 1 : 0});
                         }});
  fns.push_back(Function{"memory_overlap", 2, true, [](std::span<const Value> a) -> Result<Value> {
                           // Both arguments are tested for NULL before either type is checked, so
                           // a number next to a NULL gives NULL here and not an error.
                           if (is_null(a[0]) || is_null(a[1])) return Value(Null{});
                           auto* x = std::get_if<std::string>(&a[0]);
                           if (x == nullptr) return fail(wrong_type(a[0]));
                           auto* y = std::get_if<std::string>(&a[1]);
                           if (y == nullptr) return fail(wrong_type(a[1]));
                           return Value(MemoryOverlap(*x, *y));
                         }});
  fns.push_back(Function{"memory_conflict", 4, true, [](std::span<const Value> a) -> Result<Value> {
                           auto t = text_args<4>(a);
                           if (!t) return fail(t.error());
                           if (!*t) return Value(Null{});
                           // The SQL call passes subject and text of one memory and then of the
                           // other. All four are texts, so a swapped pair would raise no error and
                           // only change the answer.
                           const auto& [subject_a, text_a, subject_b, text_b] = **t;
                           const bool conflict = MemoryConflict(*subject_a, *text_a, *subject_b, *text_b);
                           return Value(std::int64_t{conflict ? 1 : 0});
                         }});
  return fns;
}

}  // namespace morvalix::store::db::sqlfn
