/*
 * Decides which model proposes memories and which proposals a project accepts. Select fills in the
 * provider and model of a suggestion command, using Model and the tier table when the settings
 * name no model, while Strongest picks the newest model of a provider's top family and an effort
 * for it. Load reads a project folder's rule files and manifests into a Policy, and Duplicate and
 * Global then judge proposals against those rules and dependency names. Both work on what Load
 * stored and do not read the folder again, so later edits need a new Load.
 */
#include "server/internal/memory/capturepolicy/capturepolicy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/fs/fs.h"
#include "common/text/text.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/db/sqlfn/fts.h"
#include "server/internal/store/db/sqlfn/functions.h"

namespace morvalix::memory::capturepolicy {

namespace {

// The position is the tier, and Model prefers the lowest, so a new name must go in at its rank. An
// id holding two of these names gets the earlier one's tier.
constexpr std::array<std::string_view, 9> kTiers = {"nano", "haiku", "luna", "mini", "sonnet",
                                                     "terra", "sol", "astra", "opus"};

// Several of these contain a phrase from kPositive, as "not every project" contains "every
// project", so Global must test this table first. Phrases in both tables are written folded,
// because they are compared with a folded quote.
constexpr std::array<std::string_view, 12> kNegative = {
    "her projede degil", "genel degil",      "genel tercih degil", "genel olmasin",
    "not every project", "not all projects", "not globally",       "not a global",
    "not in general",    "sadece bu proje",  "yalnizca bu proje",  "only this project"};
constexpr std::array<std::string_view, 12> kPositive = {
    "her projede",  "tum projelerde",    "butun projelerde", "genel olarak", "genel tercih", "genel olsun",
    "genel:",       "global preference", "every project",    "all projects", "globally",     "in general"};

constexpr std::string_view kRedacted = "[REDACTED]";

// An empty result marks a provider without a known family: Model then returns its fallback and
// Strongest returns nothing.
std::string family(std::string_view provider) {
  if (provider == "claude") return "opus";
  if (provider == "codex") return "sol";
  return "";
}

// Splitting at dashes lets callers compare whole parts, so "minimal-2" does not count as "mini".
// An empty id gives one empty part, which matches no name.
std::vector<std::string> id_parts(std::string_view id) {
  std::string lower(id);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= lower.size()) {
    auto dash = lower.find('-', start);
    if (dash == std::string::npos) dash = lower.size();
    out.push_back(lower.substr(start, dash - start));
    start = dash + 1;
  }
  return out;
}

// The numbers of the id come first, then those of the version: id "opus-4-1" with version "4.1"
// gives 4, 1, 4, 1.
std::vector<long long> numbers(const contract::Provider::Model& m) {
  static const RE2 digits("([0-9]+)");
  const std::string text = m.id + "-" + m.version;
  re2::StringPiece input(text);
  std::vector<long long> out;
  std::string found;
  while (RE2::FindAndConsume(&input, digits, &found)) {
    long long n = 0;
    // Digits are ignored once the value reaches 10^12, so a long run of digits stays below 10^13
    // and cannot overflow.
    for (char c : found) n = n < 1'000'000'000'000LL ? n * 10 + (c - '0') : n;
    out.push_back(n);
  }
  return out;
}

// A small regular file under the folder, never leaving it; empty on any
// failure.
std::string read_small(const fs::Fd& folder, const char* name) {
  // O_PATH gives a handle to check without opening the file for reading, so a pipe or device is
  // turned away before a real open could wait on it or disturb it.
  auto looked = fs::open_beneath(folder.get(), name, O_PATH | O_NOFOLLOW);
  if (!looked) return "";
  struct stat seen{};
  if (::fstat(looked->get(), &seen) != 0 || !S_ISREG(seen.st_mode) ||
      static_cast<std::size_t>(seen.st_size) > kMaxFileBytes) {
    return "";
  }
  // The name may point to another file by now, so type and size are checked again on this handle.
  // O_NONBLOCK keeps the open from hanging if it has become a pipe.
  auto file = fs::open_beneath(folder.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return "";
  struct stat opened{};
  if (::fstat(file->get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      static_cast<std::size_t>(opened.st_size) > kMaxFileBytes) {
    return "";
  }
  std::string out;
  std::array<char, 8192> buf{};
  // The file can grow after the size check, so the loop stops once it is past the limit. The
  // result is then empty rather than a cut-off text.
  while (out.size() <= kMaxFileBytes) {
    const ssize_t n = ::read(file->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return "";
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (out.size() > kMaxFileBytes) return "";
  return out;
}

// Copies each line, so the result outlives the text passed in. A final newline adds an empty last
// line, which both callers skip.
std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string trim_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> dependencies(const fs::Fd& folder) {
  std::vector<std::string> out;
  // With exceptions turned off, a missing or malformed package.json gives a discarded value, which
  // is not an object and adds nothing.
  auto pkg = nlohmann::json::parse(read_small(folder, "package.json"), nullptr, false);
  if (pkg.is_object()) {
    for (auto it = pkg.begin(); it != pkg.end(); ++it) {
      std::string key = it.key();
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      if (key != "dependencies" && key != "devdependencies" && key != "peerdependencies") continue;
      if (!it->is_object()) continue;
      for (auto dep = it->begin(); dep != it->end(); ++dep) out.push_back(dep.key());
    }
  }
  // These formats are not parsed; the first word of each non-blank line is taken, so serde = "1.0"
  // gives serde.
  for (const char* name : {"go.mod", "Cargo.toml", "requirements.txt", "pyproject.toml"}) {
    for (const auto& line : lines(read_small(folder, name))) {
      std::string_view l = text::trim_space(line);
      if (l.empty()) continue;
      auto end = l.find_first_of(" \t\r\v\f");
      auto word = trim_quotes(l.substr(0, end));
      if (!word.empty()) out.push_back(std::move(word));
    }
  }
  return out;
}

// Spaces at both ends make a substring search match whole words: " go " is not found in " good
// code ".
std::string padded(std::string_view s) { return " " + std::string(s) + " "; }

}  // namespace

int Tier(std::string_view model) {
  const auto parts = id_parts(model);
  for (std::size_t t = 0; t < kTiers.size(); ++t) {
    if (std::find(parts.begin(), parts.end(), kTiers[t]) != parts.end()) return static_cast<int>(t);
  }
  return kNoTier;
}

// Compares numbers by value, so 4, 10 beats 4, 9 although "9" sorts after "10" as text. If one
// list starts with the other, the longer wins, and the id settles a full tie.
bool Newer(const contract::Provider::Model& a, const contract::Provider::Model& b) {
  const auto na = numbers(a), nb = numbers(b);
  for (std::size_t i = 0; i < std::min(na.size(), nb.size()); ++i) {
    if (na[i] != nb[i]) return na[i] > nb[i];
  }
  if (na.size() != nb.size()) return na.size() > nb.size();
  return a.id > b.id;
}

// Picks the lowest tier the provider reports, so haiku wins over sonnet. The first model of equal
// tier stays, and models outside the tier table are never chosen.
std::string Model(std::string_view provider, const std::string& fallback,
                  const std::vector<contract::Provider>& providers) {
  if (family(provider).empty()) return fallback;
  int best = kNoTier;
  std::string chosen;
  for (const auto& p : providers) {
    if (p.id != provider) continue;
    for (const auto& m : p.model_list()) {
      const int tier = Tier(m.id);
      if (tier < best) {
        best = tier;
        chosen = m.id;
      }
    }
  }
  return chosen.empty() ? fallback : chosen;
}

contract::MemorySuggest Select(const store::MemorySettings& settings, const std::vector<contract::Provider>& providers,
                               contract::MemorySuggest command) {
  // The caller's own choice is saved before anything below overwrites it.
  command.fallback_provider = command.provider;
  command.fallback_model = command.model.value_or("");
  const bool reported = std::any_of(providers.begin(), providers.end(),
                                    [&](const contract::Provider& p) { return p.id == settings.suggest_provider; });
  // A provider from the settings counts only while it is among those reported; otherwise its
  // configured model is ignored too.
  if (!settings.suggest_provider.empty() && reported) {
    command.provider = settings.suggest_provider;
    if (!settings.suggest_model.empty()) {
      command.model = settings.suggest_model;
      return command;
    }
  }
  // The command's model belongs to its original provider, so it cannot serve as the fallback once
  // the provider has changed. If no tiered model is found either, the model is left unset.
  const std::string fallback = command.provider == command.fallback_provider ? command.model.value_or("") : "";
  const std::string model = Model(command.provider, fallback, providers);
  if (model.empty()) {
    command.model.reset();
  } else {
    command.model = model;
  }
  return command;
}

Policy Load(const std::string& folder, const std::string& name) {
  Policy p;
  p.name = name;
  // c_str() would end the path at an embedded NUL and open a different folder. Here and on a
  // failed open, the policy carries only its name.
  if (folder.empty() || folder.find('\0') != std::string::npos) return p;
  const int raw = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return p;
  fs::Fd dir(raw);
  p.dependencies = dependencies(dir);
  // One budget covers both files, so rules from AGENTS.md are taken first and CLAUDE.md gets what
  // remains.
  std::size_t budget = kRuleBudget;
  for (const char* file : {"AGENTS.md", "CLAUDE.md"}) {
    for (const auto& raw_line : lines(safety::Redact(read_small(dir, file)))) {
      std::string_view line = text::trim_space(raw_line);
      // Only the fence line itself is skipped, not the lines between fences.
      if (line.empty() || line.find(kRedacted) != std::string_view::npos || !safety::Scan(line) ||
          line.starts_with("```")) {
        continue;
      }
      while (!line.empty() && (line.front() == '#' || line.front() == '*' || line.front() == '-' || line.front() == ' ')) {
        line.remove_prefix(1);
      }
      const std::size_t n = text::rune_count(line);
      // Checked before subtracting, as the unsigned budget would wrap. A rule that does not fit is
      // passed over and a shorter one may follow: with 10 left, 12 characters are skipped, then 5
      // are taken and leave 4.
      if (n > kMaxRuleChars || budget < n + 1) continue;
      budget -= n + 1;
      p.rules.emplace_back(line);
    }
  }
  return p;
}

// Compares stems rather than exact text, so a proposal can match a rule worded differently.
// Reaching the threshold exactly counts as a duplicate.
bool Policy::Duplicate(std::string_view text) const {
  if (rules.empty()) return false;
  const std::string stems = store::db::sqlfn::FTSStems(text);
  for (const auto& rule : rules) {
    if (store::db::sqlfn::MemoryOverlap(stems, store::db::sqlfn::FTSStems(rule)) >= kDuplicateOverlap) return true;
  }
  return false;
}

// Accepts only a user's preference that names neither the project, a technical term nor a
// dependency. The item's text is tested for those, while its quote must hold the user's own words
// for a global scope.
bool Policy::Global(const contract::ServerMemoryItem& item) const {
  if (item.scope != "global" || item.kind != "preference" || item.from != "user") return false;
  const std::string folded = store::db::sqlfn::Fold(item.text);
  // An empty name would be found in every text and refuse every item, hence the check.
  if (!name.empty() && folded.find(store::db::sqlfn::Fold(name)) != std::string::npos) return false;
  if (!store::db::sqlfn::FTSTechnical(item.text).empty()) return false;
  const std::string body = padded(store::db::sqlfn::FTSBody(item.text));
  for (const auto& dep : dependencies) {
    const std::string dep_body = store::db::sqlfn::FTSBody(dep);
    // A dependency whose searchable body is blank would be only spaces once padded, so it is left
    // out of the match.
    if (!text::trim_space(dep_body).empty() && body.find(padded(dep_body)) != std::string::npos) return false;
  }
  const std::string quote = store::db::sqlfn::Fold(item.quote);
  for (auto phrase : kNegative) {
    if (quote.find(phrase) != std::string::npos) return false;
  }
  return std::any_of(kPositive.begin(), kPositive.end(),
                     [&](std::string_view phrase) { return quote.find(phrase) != std::string::npos; });
}

Strong Strongest(std::string_view provider, const std::vector<contract::Provider>& providers) {
  const std::string fam = family(provider);
  if (fam.empty()) return {};
  std::optional<contract::Provider::Model> best;
  for (const auto& p : providers) {
    if (p.id != provider) continue;
    std::optional<contract::Provider::Model> strongest;
    for (const auto& m : p.model_list()) {
      const auto parts = id_parts(m.id);
      if (std::find(parts.begin(), parts.end(), fam) == parts.end()) continue;
      if (!strongest || Newer(m, *strongest)) strongest = m;
    }
    // If the provider is listed twice, the later entry with a family model wins, even over a newer
    // model in the earlier one.
    if (strongest) best = strongest;
  }
  if (!best) return {};
  // Takes the last listed effort other than "ultra": low, high, ultra gives high. A model with no
  // such effort gives an empty result, not a model without an effort.
  for (auto it = best->efforts.rbegin(); it != best->efforts.rend(); ++it) {
    if (*it != "ultra") return {best->id, *it};
  }
  return {};
}

}  // namespace morvalix::memory::capturepolicy
