// Full-text search terms: the texts the FTS5 columns hold and the MATCH
// expressions of queries, tuned for English and Turkish (Turkish letters fold
// to ASCII; every word is stemmed by both Snowball stemmers). Pure functions,
// safe on any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace morvalix::store::db::sqlfn {

// Lower case (simple Unicode mapping), then â ç î ı ö û ü ğ ş folded to ASCII.
std::string Fold(std::string_view text);
// The runs of letters and numbers joined by single spaces, folded.
std::string FTSBody(std::string_view text);
// The words of FTSBody, sorted in byte order, distinct.
std::string FTSTokens(std::string_view text);
// Lower-case words split at camel-case boundaries and separators (not folded).
std::vector<std::string> Words(std::string_view text);
// Folded word, Turkish stem form, English stem form.
std::array<std::string, 3> forms(std::string_view word);
// Restores the hard final consonant Turkish softens before a vowel suffix
// (kitabı -> kitap); other stems come back unchanged.
std::string soften(std::string_view stem);
// The three forms of every word, in order.
std::string FTSStems(std::string_view text);
// The split pieces of the identifier- and path-like tokens, as a body.
std::string FTSTechnical(std::string_view text);
// Compact JSON array of the distinct query words.
std::string FTSWords(std::string_view query);
// Whether the word, in lower case, is one of FTSWords(text) in lower case.
// Lower case keeps the length in code points, so only runs of the word's
// length are compared.
bool HasWord(std::string_view text, std::string_view word);
// The MATCH sub-expression of one word.
std::string prefixForms(std::string_view word);
// A MATCH expression finding any query word in any form ("" when none).
std::string FTSAny(std::string_view query);

}  // namespace morvalix::store::db::sqlfn
