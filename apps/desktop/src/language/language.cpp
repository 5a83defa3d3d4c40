/*
 * Turns the locale variables into a list of language tags. parse first gathers the raw names in
 * order of preference, then passes each through tag and keeps the first of equal results; read
 * runs it over getenv.
 */
#include "apps/desktop/src/language/language.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace morvalix::desktop::language {

namespace {

bool tag_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A locale name (language[_territory][.codeset][@modifier]) as a tag, or
// empty when it names no language.
std::string tag(std::string_view locale) {
  // "de_DE.UTF-8@euro" loses "@euro" here and ".UTF-8" on the next line, leaving "de_DE". Where
  // the sign is absent, find gives npos and substr keeps the whole text.
  locale = locale.substr(0, locale.find('@'));
  locale = locale.substr(0, locale.find('.'));
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  if (!std::all_of(locale.begin(), locale.end(), tag_char)) return {};
  std::string out(locale);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

}  // namespace

std::vector<std::string> parse(const Lookup& lookup) {
  std::vector<std::string> locales;
  if (const char* list = lookup("LANGUAGE")) {
    std::string_view rest = list;
    while (true) {
      const auto colon = rest.find(':');
      // An empty entry, as between the colons of "fr_FR::en", is gathered too; tag turns it into
      // an empty text that is left out below.
      locales.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = lookup(name)) locales.emplace_back(v);
  }
  std::vector<std::string> out;
  for (const auto& l : locales) {
    auto t = tag(l);
    // Compared after cleaning, so "fr_FR" and "fr_FR.ISO-8859-1" count as one.
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> read() {
  return parse([](const char* name) { return std::getenv(name); });
}

}  // namespace morvalix::desktop::language
