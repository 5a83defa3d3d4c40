/*
 * Checks parse against a table of environments, each a map that stands in for the process's own.
 */
#include "apps/desktop/src/language/language.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace morvalix::desktop::language {
namespace {

TEST(SystemLanguages, FromTheLocaleVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  // In the longest case "fr_FR::en" gives fr-FR and en, LC_ALL repeats en, LC_MESSAGES adds pt-BR,
  // and LANG becomes fr-FR again and is dropped.
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"LANGUAGE's list in order", {{"LANGUAGE", "tr_TR:en"}}, {"tr-TR", "en"}},
      {"codeset and modifier dropped", {{"LANG", "de_DE.UTF-8@euro"}}, {"de-DE"}},
      {"C and POSIX name no language", {{"LC_ALL", "C"}, {"LC_MESSAGES", "POSIX"}}, {}},
      {"C.UTF-8 names none either", {{"LANG", "C.UTF-8"}}, {}},
      {"LANGUAGE, then LC_ALL, LC_MESSAGES, LANG; repeats once",
       {{"LANGUAGE", "fr_FR::en"}, {"LC_ALL", "en"}, {"LC_MESSAGES", "pt_BR.UTF-8"}, {"LANG", "fr_FR.ISO-8859-1"}},
       {"fr-FR", "en", "pt-BR"}},
      {"entries with other characters left out, their neighbours kept",
       {{"LANGUAGE", "en:x=y:de DE:.UTF-8:zh_Hans_CN"}}, {"en", "zh-Hans-CN"}},
      {"an empty variable", {{"LANG", ""}}, {}},
  };
  for (const auto& c : cases) {
    auto got = parse([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      // A missing name gives null, as getenv does; a variable set to nothing gives an empty text,
      // which parse gathers and tag then drops.
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace morvalix::desktop::language
