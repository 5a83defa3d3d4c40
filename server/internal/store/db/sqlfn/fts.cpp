/*
 * Turns text into the words, stems and tokens that search columns hold, and turns queries into
 * MATCH expressions over the same forms. Text is cut into runs of letters and numbers, Words also
 * cuts at camel-case boundaries, and forms gives each word a folded, a Turkish and an English
 * version. FTSStems and prefixForms both draw on forms, which is how stored text and query meet. A
 * change to folding, splitting or stemming therefore alters both sides, and text indexed before it
 * may no longer match new queries. The only state kept between calls is one pair of stemmers per
 * thread.
 */
#include "server/internal/store/db/sqlfn/fts.h"

#include <libstemmer.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <memory>

#include "common/text/text.h"

namespace morvalix::store::db::sqlfn {

namespace {

// Words shorter than this keep their folded form in every search form.
constexpr std::size_t kMinStemChars = 4;
// A Turkish verbal noun ending in -lama/-leme is stemmed without it only
// when the word is longer than this.
constexpr std::size_t kVerbalNounChars = 6;

bool is_letter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }
bool is_number(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }
// Combining marks are in neither class, so a letter written as a base character plus a separate
// accent ends its word at the accent.
bool is_word_char(char32_t c) { return is_letter(c) || is_number(c); }
bool is_upper(char32_t c) { return u_isupper(static_cast<UChar32>(c)) != 0; }
bool is_lower(char32_t c) { return u_islower(static_cast<UChar32>(c)) != 0; }
char32_t to_lower(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }

char32_t fold_char(char32_t c) {
  c = to_lower(c);
  switch (c) {
    case U'â': return U'a';
    case U'ç': return U'c';
    case U'î': return U'i';
    case U'ı': return U'i';
    case U'ö': return U'o';
    case U'û': return U'u';
    case U'ü': return U'u';
    case U'ğ': return U'g';
    case U'ş': return U's';
    default: return c;
  }
}

// Maximal runs of characters accepted by keep, in order.
template <class Keep>
std::vector<std::u32string> runs(std::u32string_view s, Keep keep) {
  std::vector<std::u32string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !keep(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && keep(s[j])) ++j;
    // j equals i only when rejected characters ran to the end of the text, so no empty run is ever
    // added.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

using text::join;

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Tells whether a new word starts at i, and needs the text in its original case. Only A-Z can
// start one: after a-z, as X does in parseXMLRequest, or after three capitals and before a small
// letter, as R does there with XML in front and e behind. A capital after a digit starts none, so
// utf8Decoder stays whole.
bool camel_boundary(std::u32string_view s, std::size_t i) {
  if (i == 0 || s[i] < U'A' || s[i] > U'Z') return false;
  if (s[i - 1] >= U'a' && s[i - 1] <= U'z') return true;
  // An acronym of three or more capitals ends before a capitalised word
  // (XMLServer), but IOError stays one word.
  return i >= 3 && i + 1 < s.size() && is_upper(s[i - 1]) && is_upper(s[i - 2]) && is_upper(s[i - 3]) &&
         is_lower(s[i + 1]);
}

// One stemmer per thread and language: a Snowball stemmer keeps working
// memory between calls and is not safe to share.
class Stemmer {
 public:
  // sb_stemmer_new returns null for a language it does not know; stem then hands every word back
  // unchanged.
  explicit Stemmer(const char* language) : s_(sb_stemmer_new(language, "UTF_8")) {}
  ~Stemmer() {
    if (s_ != nullptr) sb_stemmer_delete(s_);
  }
  Stemmer(const Stemmer&) = delete;
  Stemmer& operator=(const Stemmer&) = delete;

  std::string stem(std::string_view word) {
    if (s_ == nullptr) return std::string(word);
    const sb_symbol* out = sb_stemmer_stem(s_, reinterpret_cast<const sb_symbol*>(word.data()), static_cast<int>(word.size()));
    if (out == nullptr) return std::string(word);
    // The result lies in the stemmer's own memory and the next call overwrites it, so it is copied
    // out here. The length is that of the latest stem call.
    return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(s_)));
  }

 private:
  sb_stemmer* s_;
};

std::string stem_turkish(std::string_view w) {
  thread_local Stemmer s("turkish");
  return s.stem(w);
}

std::string stem_english(std::string_view w) {
  thread_local Stemmer s("english");
  return s.stem(w);
}

// The search goes on behind the inserted text, so a replacement is not searched again. from must
// not be empty, since an empty string is found at every position.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

}  // namespace

std::string soften(std::string_view stem) {
  // No stem can end in two of these, so their order does not affect the result.
  static const std::u32string_view suffixes[] = {U"ın", U"in", U"un", U"ün", U"ı", U"i", U"u", U"ü"};
  // Works on code points, because ı, ü and ğ take two bytes each in UTF-8 and both the length test
  // and the look at the last letters count characters.
  std::u32string s = text::to_utf32(stem);
  for (auto suffix : suffixes) {
    if (!std::u32string_view(s).ends_with(suffix)) continue;
    std::u32string root = s.substr(0, s.size() - suffix.size());
    // Short roots are left alone: adı would leave ad, two letters, and so comes back as adı.
    if (root.size() < 3) continue;
    char32_t& last = root.back();
    char32_t before = root[root.size() - 2];
    switch (last) {
      case U'b': last = U'p'; return text::to_utf8(root);
      case U'c': last = U'ç'; return text::to_utf8(root);
      case U'd': last = U't'; return text::to_utf8(root);
      case U'ğ': last = U'k'; return text::to_utf8(root);
      // g hardens only after n: rengi leaves reng and becomes renk, while dergi leaves derg and
      // comes back whole.
      case U'g':
        if (before == U'n') {
          last = U'k';
          return text::to_utf8(root);
        }
        break;
      default: break;
    }
  }
  return std::string(stem);
}

// Each code point gives exactly one, so the length in characters is kept while the length in bytes
// can shrink: ş takes two bytes and s one.
std::string Fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto r = text::decode_rune(text, i);
    text::append_utf8(out, fold_char(r.cp));
    i += static_cast<std::size_t>(r.len);
  }
  return out;
}

// Keeps the order and the repeats of the words, unlike FTSTokens: "b a b A" gives "b a b a" here
// and "a b" there.
std::string FTSBody(std::string_view text) {
  std::vector<std::string> words;
  for (auto& r : runs(text::to_utf32(text), is_word_char)) words.push_back(text::to_utf8(r));
  return Fold(join(words, " "));
}

namespace {

// FTSTokens of a text of ASCII only: there the letters and digits are the
// only word characters and folding is lower-casing A-Z, so the words come
// without decoding to code points. The link refresh compares the tokens of
// hundreds of records per batch, and the general path cost most of that.
std::string ascii_tokens(std::string_view text) {
  auto word_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  std::vector<std::string> words;
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && !word_char(text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && word_char(text[j])) ++j;
    if (j > i) {
      std::string& w = words.emplace_back(text.substr(i, j - i));
      for (char& c : w) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    i = j;
  }
  // Sorting has to wait for the lower-casing, or ALPHA and alpha would remain two words.
  sort_unique(words);
  return join(words, " ");
}

}  // namespace

std::string FTSTokens(std::string_view text) {
  // The cast matters where char is signed, as bytes from 0x80 up would be negative and pass the
  // test. Empty text passes too and gives an empty result.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_tokens(text);
  }
  std::vector<std::string> words;
  for (auto& r : runs(text::to_utf32(text), is_word_char)) words.push_back(Fold(text::to_utf8(r)));
  // TokenOverlap looks words up in this list by binary search, so the byte order and the absence
  // of repeats are part of the result.
  sort_unique(words);
  return join(words, " ");
}

std::vector<std::string> Words(std::string_view text) {
  std::u32string s = text::to_utf32(text);
  std::u32string spaced;
  spaced.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The boundary is judged on s and not on spaced, where the case is already lost. The added
    // space is no word character, so runs splits there below.
    if (camel_boundary(s, i)) spaced.push_back(U' ');
    spaced.push_back(to_lower(s[i]));
  }
  std::vector<std::string> out;
  for (auto& r : runs(spaced, is_word_char)) out.push_back(text::to_utf8(r));
  return out;
}

// Expects a word as Words returns it, in lower case with its Turkish letters unfolded, because the
// -lama test and soften's suffixes compare exact letters. All three places are always filled; a
// stem that is not accepted is replaced by the folded word.
std::array<std::string, 3> forms(std::string_view word) {
  std::string folded = Fold(word);
  std::size_t chars = text::rune_count(word);
  if (chars < kMinStemChars) return {folded, folded, folded};

  std::string input = replace_all(replace_all(replace_all(std::string(word), "â", "a"), "î", "i"), "û", "u");
  if ((word.ends_with("lama") || word.ends_with("leme")) && chars > kVerbalNounChars) {
    // The ending is ASCII, so cutting four bytes cuts four characters. okutlama, with eight, is
    // stemmed as okut; aklama, with six, is stemmed whole.
    input = std::string(word.substr(0, word.size() - 4));
  }
  std::string turkish = soften(stem_turkish(input));
  std::size_t tchars = text::rune_count(turkish);
  // A stem counts only if it has at least three characters and is shorter than the word: kitabı
  // has six and becomes kitap with five.
  std::string form2 = (tchars >= 3 && tchars < chars) ? Fold(turkish) : folded;

  std::string english = stem_english(word);
  // The stem must be shorter, so a rewrite of equal length is dropped: happy, which the stemmer
  // turns into happi, keeps its folded form.
  std::string form3 = (text::rune_count(english) > 2 && english.size() < word.size()) ? Fold(english) : folded;
  return {folded, form2, form3};
}

// Every word puts exactly three entries into the result, even when its forms are equal, so "go
// tests" gives "go go go tests tests test".
std::string FTSStems(std::string_view text) {
  std::string out;
  for (const auto& w : Words(text)) {
    for (auto& f : forms(w)) {
      if (!out.empty()) out += ' ';
      out += f;
    }
  }
  return out;
}

// A token is kept when it holds one of kMarks, or when Words splits it differently from FTSBody.
// parseXMLRequest has no mark, but splits into "parse xml request" against the body
// "parsexmlrequest". The end trimming comes first, so the full stop in "world." does not count as
// a mark, while the inner one in "e.g." does. Parentheses are not trimmed, so "(run)" is kept.
std::string FTSTechnical(std::string_view text) {
  static constexpr std::string_view kTrim = ",.;:!?[]{}\"'";
  static constexpr std::string_view kMarks = "./\\_()#";
  std::vector<std::string> pieces;
  std::u32string s = text::to_utf32(text);
  auto not_space = [](char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) == 0; };
  for (auto& r : runs(s, not_space)) {
    std::string token = text::to_utf8(r);
    std::size_t b = token.find_first_not_of(kTrim);
    if (b == std::string::npos) continue;
    std::size_t e = token.find_last_not_of(kTrim);
    std::string trimmed = token.substr(b, e - b + 1);
    std::string split = join(Words(trimmed), " ");
    bool technical = trimmed.find_first_of(kMarks) != std::string::npos;
    if (!technical) {
      std::string body = FTSBody(trimmed);
      // split still has its Turkish letters while body is folded, so çağ differs from cag although
      // nothing was split. Comparing the folded split as well keeps such plain words out.
      technical = split != body && Fold(split) != body;
    }
    if (technical) pieces.push_back(split);
  }
  return FTSBody(join(pieces, " "));
}

namespace {

// The underscore counts as part of a run here, so snake_case stays one query word; Words splits it
// later.
std::vector<std::string> query_runs(std::string_view query) {
  std::vector<std::string> out;
  for (auto& r : runs(text::to_utf32(query), [](char32_t c) { return c == U'_' || is_word_char(c); })) out.push_back(text::to_utf8(r));
  return out;
}

std::string lower(std::string_view s) {
  std::string out;
  for (char32_t c : text::to_utf32(s)) text::append_utf8(out, to_lower(c));
  return out;
}

}  // namespace

std::string FTSWords(std::string_view query) {
  std::vector<std::string> words;
  for (auto& run : query_runs(query)) {
    // A run that splits (camel case, underscores) is kept as typed, so the
    // caller can look it up whole as well as by its parts.
    words.push_back(Words(run).size() > 1 ? run : lower(run));
  }
  // Byte order puts capitals before small letters. For "Hello hello XMLServer" both hellos become
  // one entry, and XMLServer, kept as typed, comes first.
  sort_unique(words);
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    out += words[i];  // letters, numbers and underscores only: nothing to escape
    out += '"';
  }
  out += ']';
  return out;
}

bool HasWord(std::string_view text, std::string_view word) {
  std::u32string want = text::to_utf32(word);
  for (auto& c : want) c = to_lower(c);
  const std::u32string s = text::to_utf32(text);
  auto in_run = [](char32_t c) { return c == U'_' || is_word_char(c); };
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !in_run(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && in_run(s[j])) ++j;
    // The length test must come before equal, which takes no end for its second range and could
    // otherwise read past s. An empty word matches nothing, since a run has at least one
    // character.
    if (j > i && j - i == want.size() &&
        std::equal(want.begin(), want.end(), s.begin() + static_cast<std::ptrdiff_t>(i),
                   [](char32_t w, char32_t c) { return to_lower(c) == w; })) {
      return true;
    }
    i = j;
  }
  return false;
}

std::string prefixForms(std::string_view word) {
  auto f = forms(word);
  std::vector<std::string> v(f.begin(), f.end());
  sort_unique(v);
  std::vector<std::string> phrases;
  for (auto& form : v) {
    std::string p = "\"" + form + "\"";
    // One or two characters must match as a whole word: "go" with a star would also find every
    // longer word that begins with go.
    if (text::rune_count(form) > 2) p += '*';
    phrases.push_back(std::move(p));
  }
  std::string joined = join(phrases, " OR ");
  // FTS5 binds AND tighter than OR, so without the parentheses an AND added by FTSAny would take
  // only the nearest form.
  if (phrases.size() > 1) return "(" + joined + ")";
  return joined;
}

std::string FTSAny(std::string_view query) {
  std::vector<std::string> groups;
  for (auto& run : query_runs(query)) {
    std::vector<std::string> parts;
    for (auto& w : Words(run)) parts.push_back(prefixForms(w));
    // All parts of one run are required, but any one run is enough. A run of underscores alone has
    // no words and adds no group.
    if (!parts.empty()) groups.push_back(join(parts, " AND "));
  }
  // Sorting drops repeated words and makes the expression independent of the order in which the
  // query was typed.
  sort_unique(groups);
  if (groups.empty()) return "\"\"";
  return join(groups, " OR ");
}

}  // namespace morvalix::store::db::sqlfn
