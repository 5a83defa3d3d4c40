#include "server/internal/store/db/sqlfn/fts.h"

namespace morvalix::store::db::sqlfn {
// Work in progress: the analysis lands in the next commit.
std::string Fold(std::string_view text) { return std::string(text); }
std::string FTSBody(std::string_view text) { return std::string(text); }
std::string FTSTokens(std::string_view text) { return std::string(text); }
std::vector<std::string> Words(std::string_view) { return {}; }
std::array<std::string, 3> forms(std::string_view w) { return {std::string(w), std::string(w), std::string(w)}; }
std::string FTSStems(std::string_view text) { return std::string(text); }
std::string FTSTechnical(std::string_view) { return {}; }
std::string FTSWords(std::string_view) { return "[]"; }
std::string prefixForms(std::string_view w) { return std::string(w); }
std::string FTSAny(std::string_view) { return "\"\""; }
}  // namespace morvalix::store::db::sqlfn
