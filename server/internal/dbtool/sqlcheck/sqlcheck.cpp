#include "server/internal/dbtool/sqlcheck/sqlcheck.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <unicode/uchar.h>

#include "common/text/text.h"

namespace morvalix::dbtool::sqlcheck {
namespace {

constexpr std::array<std::string_view, 6> kDescribingPragmas = {"table_info",       "table_xinfo",
                                                                "index_list",       "index_info",
                                                                "foreign_key_list", "database_list"};
constexpr std::array<std::string_view, 8> kRefused = {"begin",    "end",     "commit", "rollback", "savepoint",
                                                      "release",  "attach",  "detach"};

bool space(unsigned char c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' ||
                                     c == 0x85 || c == 0xA0; }

// A byte that is a letter when read as a Latin-1 character.
bool letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xAA || c == 0xB5 || c == 0xBA ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}

bool tag_rune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_';
  return u_isalnum(static_cast<UChar32>(r));
}

class Tokens {
 public:
  // With `quoted_names`, the names written in double quotes join the words
  // as they are written (a quoted name is still a name to the database).
  explicit Tokens(std::string_view s, bool quoted_names = false) : s_(s), names_(quoted_names) {}

  // The words in order, or nothing when the text is invalid.
  std::optional<std::vector<std::string>> run() {
    std::vector<std::string> words;
    bool ended = false;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (space(c)) {
        ++i_;
      } else if (s_.substr(i_, 2) == "--") {
        auto nl = s_.find('\n', i_);
        i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
      } else if (s_.substr(i_, 2) == "/*") {
        if (!block_comment()) return std::nullopt;
      } else if (ended) {
        return std::nullopt;
      } else if (c == ';') {
        ended = true;
        ++i_;
      } else if (!next(words)) {
        return std::nullopt;
      }
    }
    return words;
  }

 private:
  bool block_comment() {
    int depth = 0;
    while (i_ < s_.size()) {
      if (s_.substr(i_, 2) == "/*") {
        ++depth;
        i_ += 2;
      } else if (s_.substr(i_, 2) == "*/") {
        i_ += 2;
        if (--depth == 0) return true;
      } else {
        ++i_;
      }
    }
    return false;
  }

  bool quoted(char close) {
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') return false;
      if (c == close) {
        if (i_ + 1 < s_.size() && s_[i_ + 1] == close) {
          i_ += 2;
          continue;
        }
        ++i_;
        return true;
      }
      ++i_;
    }
    return false;
  }

  // A dollar-quoted section from i_; false when the "$" opens none.
  bool dollar() {
    std::size_t j = i_ + 1;
    while (j < s_.size() && s_[j] != '$') {
      const text::Rune r = text::decode_rune(s_, j);
      if (!r.valid || !tag_rune(r.cp)) return false;
      j += static_cast<std::size_t>(r.len);
    }
    if (j >= s_.size()) return false;
    const std::string_view delim = s_.substr(i_, j - i_ + 1);
    const auto close = s_.find(delim, j + 1);
    if (close == std::string_view::npos) return false;
    i_ = close + delim.size();
    return true;
  }

  bool next(std::vector<std::string>& words) {
    const char c = s_[i_];
    switch (c) {
      case '"':
        if (names_) {
          const std::size_t start = i_ + 1;
          if (!quoted(c)) return false;
          words.emplace_back(s_.substr(start, i_ - 1 - start));
          return true;
        }
        return quoted(c);
      case '\'':
      case '`':
        return quoted(c);
      case '[':
        return quoted(']');
      case '$':
        if (!dollar()) ++i_;
        return true;
      default:
        break;
    }
    if (letter(static_cast<unsigned char>(c)) || c == '_') {
      std::string w;
      while (i_ < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[i_]);
        if (!letter(b) && b != '_' && !(b >= '0' && b <= '9')) break;
        w += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
        ++i_;
      }
      words.push_back(std::move(w));
      return true;
    }
    ++i_;
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool names_ = false;
};

// Functions that reach past the database: server files, large-object
// files, other servers, other sessions, the server's configuration and log,
// the channels other sessions listen on; and those that run a statement
// given as text, which no check of this text can see into.
constexpr std::array<std::string_view, 21> kReaching = {
    "pg_read_file",      "pg_read_binary_file", "pg_ls_dir",         "pg_stat_file",
    "lo_import",         "lo_export",           "pg_file_write",     "pg_terminate_backend",
    "pg_cancel_backend", "pg_reload_conf",      "pg_rotate_logfile", "pg_logfile_rotate",
    "pg_notify",         "query_to_xml",        "query_to_xmlschema", "query_to_xml_and_xmlschema",
    "cursor_to_xml",     "cursor_to_xmlschema", "table_to_xml",      "table_to_xmlschema",
    "table_to_xml_and_xmlschema"};
// Families named by their start: the pg_ls_*dir listings of server folders
// and the dblink functions.
constexpr std::array<std::string_view, 2> kReachingFamilies = {"pg_ls_", "dblink"};

}  // namespace

bool SideEffects(std::string_view sql) {
  auto words = Tokens(sql, true).run();
  // What cannot be read cannot be shown harmless.
  if (!words) return true;
  if (words->empty()) return false;
  const std::string& first = words->front();
  if (first == "do" || first == "call") return true;
  for (const std::string& w : *words) {
    if (first == "copy" && w == "program") return true;
    // A name spelt in Unicode escapes could be any of the names below.
    if (w == "uescape") return true;
    for (auto family : kReachingFamilies) {
      if (w.starts_with(family)) return true;
    }
    if (std::find(kReaching.begin(), kReaching.end(), w) != kReaching.end()) return true;
  }
  return false;
}

bool Valid(std::string_view sql) {
  auto words = Tokens(sql).run();
  if (!words || words->empty()) return false;
  const std::string& first = words->front();
  if (std::find(kRefused.begin(), kRefused.end(), first) != kRefused.end() || first == "vacuum") return false;
  if (first == "pragma") {
    return words->size() > 1 &&
           std::find(kDescribingPragmas.begin(), kDescribingPragmas.end(), (*words)[1]) != kDescribingPragmas.end();
  }
  return true;
}

}  // namespace morvalix::dbtool::sqlcheck
