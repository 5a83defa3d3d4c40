/*
 * Reduces a text to a sorted set of stemmed content words and measures how much of one text's set
 * occurs in another's. ContentTerms folds each word, filters it and only then stems it. Grounded
 * relies on the order and uniqueness of that result for its binary search and for counting each
 * term once. The only shared state is the folded stop list, built once and then only read.
 */
#include "server/internal/store/memorystore/searchterms/searchterms.h"

#include <algorithm>

#include "server/internal/store/db/sqlfn/fts.h"

namespace morvalix::store::memorystore::searchterms {

// Each piece but the last must end with a blank, or the words on both sides of the join fuse into
// one and neither is recognised. The order does not matter for lookups. The list inside
// kScoredHead is written out separately in folded form, so a change here does not reach it.
const std::string_view kStopWords =
    "acaba ama ancak artık asla aslında az bana bazen bazı belki ben bence beni benim beri bile bir "
    "birçok birkaç bizim biz bize bizi böyle bu buna bunda bundan bunlar bunları bunların bunu bunun "
    "burada bütün çoğu çok çünkü daha dahi değil diye diğer dolayı en evet fakat falan gene gerek "
    "gibi göre halen hangi hangisi hani hatta hayır hem henüz hep hepsi her herkes hiç hiçbir için "
    "iken ile ise işte ister kadar karşı kendi kendine kendini kendisi kez kim kime kimi kimse "
    "lütfen madem nasıl neden nedir neler nerede nereden nereye niçin niye olabilir olan olarak oldu "
    "olduğu sonra olsun olmak olması olmaz onu onun onlar onlara onları onların önce öyle pek rağmen "
    "sadece sana sanki sen seni senin siz size sizi sizin şu şuna şunlar şunu şunun şimdi şöyle "
    "tabii tamam tekrar tüm üzere var veya ya yahut yalnız yani yap yapalım yapmak yapın yaptım "
    "yaptık yapıldı yapılacak yapılması gerekiyor gerekli istiyorum istiyoruz istedim istersen yok "
    "yoksa yine zira zaten aynı öbür başka şey oldukça olur olursa olduğunu about above after again "
    "against all also always and any are around because been before being below between both but can "
    "cannot could did does doing down during each either else enough ever every everyone everything "
    "few for from further had has have having her here hers herself him himself his how into instead "
    "its itself just let lets make makes many may might more most much must myself neither need "
    "needs needed nor not nothing now off once only other our ours ourselves out over own perhaps "
    "please rather really same she should since some somebody someone something still such than that "
    "the their theirs them themselves then there these they this those through throughout too under "
    "unless until upon very was were what whatever when whenever where wherever whether which while "
    "who whoever whom whose why will with within without would yes yet you your yours yourself "
    "yourselves want wants wanted okay thanks already shall sure proceed ahead fix verify implement "
    "use used using save remember kaydet hafızaya";

namespace {

// The stop words folded and split like indexed text, with a blank on each
// side so a word is looked up as " word ".
const std::string& stop_list() {
  // Built on the first call; C++ runs this initialisation once even when threads race for it.
  static const std::string list = " " + db::sqlfn::FTSBody(kStopWords) + " ";
  return list;
}

// The blanks make this a whole-word test: "hat" is part of "that" and "what" but is not itself
// found. The word must be folded already and not empty.
bool stop_word(std::string_view folded) {
  std::string needle;
  needle.reserve(folded.size() + 2);
  needle += ' ';
  needle += folded;
  needle += ' ';
  return stop_list().find(needle) != std::string::npos;
}

// Also true for an empty string, which ContentTerms has dropped by then.
bool only_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool short_word(std::string_view folded) {
  return std::find(kShortWords.begin(), kShortWords.end(), folded) != kShortWords.end();
}

// Counts the bytes that do not continue a UTF-8 character, so "şu" is 2 characters although it
// takes 3 bytes.
std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The shortest of the word's stem forms; the earliest among equally short.
std::string shortest_form(std::string_view folded) {
  std::string stems = db::sqlfn::FTSStems(folded);
  std::string best;
  bool found = false;
  std::size_t i = 0;
  // A form that ends the string moves i past its size and stops the loop; empty pieces between
  // blanks are skipped.
  while (i <= stems.size()) {
    std::size_t j = stems.find(' ', i);
    if (j == std::string::npos) j = stems.size();
    if (j > i && (!found || j - i < best.size())) {
      best = stems.substr(i, j - i);
      found = true;
    }
    i = j + 1;
  }
  return found ? best : std::string(folded);
}

}  // namespace

std::vector<std::string> ContentTerms(std::string_view text) {
  std::vector<std::string> terms;
  for (const auto& word : db::sqlfn::Words(text)) {
    std::string folded = db::sqlfn::Fold(word);
    if (folded.empty() || only_digits(folded)) continue;
    if (stop_word(folded)) continue;
    // Length is taken from the word as written, while the exceptions are compared folded, so "UI"
    // is kept as "ui".
    if (char_count(word) < kMinWordChars && !short_word(folded)) continue;
    terms.push_back(shortest_form(folded));
  }
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

bool Grounded(std::string_view text, std::string_view quote) {
  const auto text_terms = ContentTerms(text);
  const auto quote_terms = ContentTerms(quote);
  // Without the check for an empty text, the comparison below would read 0 >= 0 and accept it.
  if (quote_terms.size() < kMinQuoteTerms || text_terms.empty()) return false;
  std::size_t found = 0;
  for (const auto& t : text_terms) {
    if (std::binary_search(quote_terms.begin(), quote_terms.end(), t)) ++found;
  }
  // Multiplying instead of dividing keeps the share exact: 4 of 5 terms gives 20 >= 20 and passes,
  // 3 of 5 gives 15 and fails. A text of three terms needs all of them, since 2 gives 10 against
  // 12.
  return found * kGroundedOf >= text_terms.size() * kGroundedShare;
}

}  // namespace morvalix::store::memorystore::searchterms
