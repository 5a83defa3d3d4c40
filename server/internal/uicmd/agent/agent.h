// Which agent CLIs a desktop terminal can start: the providers the runner
// reported that are known here, installed and signed in, and whether a
// chosen provider, model and effort fit their catalogues. Pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/contract/provider.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::uicmd::agent {

inline constexpr std::string_view Providers[] = {"claude", "codex", "opencode", "commandcode", "kiro", "cursor"};

struct Target {
  std::string provider;
  std::string model;
  std::string effort;
};

struct Option {
  std::string id;
  std::string models;  // the provider's catalogue as JSON; "[]" when it has none that reads
};

// A failed check: its code ("provider_unavailable", "model_invalid",
// "effort_invalid") and every provider that could run instead.
struct ValidationError : ErrorDetail {
  std::string code;
  std::vector<Option> available;
};
// {"code","available":[{"id","models"}]} with the catalogues as raw JSON.
std::string encode(const ValidationError& v);

std::vector<Option> Available(const std::vector<contract::Provider>& providers);
// No error when the target fits; else an error carrying a ValidationError
// whose text is the code.
Result<void> Validate(const std::vector<contract::Provider>& providers, const Target& t);
// The target with the card's values applied; false when a value is not a
// text or names anything but the provider, model or effort.
std::pair<Target, bool> Override(Target t, const std::map<std::string, json::Ordered>& values);

}  // namespace morvalix::uicmd::agent
