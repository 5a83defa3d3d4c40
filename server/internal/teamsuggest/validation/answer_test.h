// Test helpers: a valid team suggestion answer for the evidence fixture
// repository (three options citing its README), and the provider and quota
// records of a signed-in provider that can run it.
#pragma once

#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/time/time.h"

namespace morvalix::teamsuggest::validation::testing {

using json::Ordered;

// Ordered keeps members in the order written. A braced list of name and value pairs becomes an
// object, which is why lists in these helpers are spelled with Ordered::array.
inline Ordered cite(std::string path, int line, std::string quote) {
  return Ordered{{"path", std::move(path)}, {"line", line}, {"quote", std::move(quote)}};
}

// Being inline, this is one object shared by the sources that include the header.
inline const Ordered kReadme = cite("README.md", 1, "# Demo");

// The model follows the provider by the same rule as provider() below, so the two records match:
// "claude" gives claude-opus-4 and any other id gives gpt-5-codex. The role "developer" gets edit
// rights and the edit tool; other roles are read-only. The id doubles as the name.
inline Ordered worker(const std::string& id, const std::string& role, const std::string& provider = "claude") {
  Ordered w = {{"id", id},
               {"role", role},
               {"name", id},
               {"color", "blue"},
               {"glyph", 1},
               {"provider", provider},
               {"model", provider == "claude" ? "claude-opus-4" : "gpt-5-codex"},
               {"effort", "high"},
               {"instructions", ""},
               {"permission", role == "developer" ? "edits" : "read_only"},
               {"tools", {{"builtin", role == "developer" ? Ordered::array({"repo_read", "edit"}) : Ordered::array({"repo_read"})},
                          {"mcp", Ordered::array()},
                          {"skills", Ordered::array()}}},
               {"handoff_to", Ordered::array()}};
  // Other roles lack these two keys altogether; they are not present as empty values.
  if (role == "developer") {
    w["specialty"] = "general";
    w["write_scope"] = Ordered::array({"src/*"});
  }
  return w;
}

// A profile of `n` plain rules lines, each citing the README.
inline Ordered profile(int n = 20) {
  Ordered rules = Ordered::array();
  // There are 40 words and no bounds check, so n must not exceed 40. Each line takes its own word,
  // which keeps the texts distinct: n = 2 gives an alpha and a bravo line, and n = 0 an empty
  // list.
  const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet",
                         "kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo", "sierra", "tango",
                         "uniform", "victor", "whiskey", "xray", "yankee", "zulu", "amber", "basil", "cedar", "dune",
                         "ember", "fjord", "grove", "heath", "inlet", "jade", "kelp", "larch", "moss", "nectar"};
  for (int i = 0; i < n; ++i) {
    rules.push_back({{"text", std::string("Mind the ") + words[i] + " corner of the demo"}, {"evidence", Ordered::array({kReadme})}});
  }
  return {{"commands", Ordered::array()}, {"boundaries", Ordered::array()}, {"rules", rules}, {"focus", Ordered::array()}};
}

// Uses the default profile, so a member carries 20 rules lines.
inline Ordered member(Ordered w) {
  return {{"worker", std::move(w)},
          {"reason", "fits"},
          {"evidence", Ordered::array({kReadme})},
          {"confidence", "high"},
          {"unknowns", Ordered::array()},
          {"profile", profile()}};
}

inline Ordered option(const std::string& size, std::vector<Ordered> workers = {}) {
  // An empty list means the default team of four, so this helper cannot build an option without
  // members; a test that wants one has to clear the members afterwards.
  if (workers.empty()) workers = {worker("lead", "lead"), worker("dev", "developer"), worker("qa", "qa"), worker("an", "analyst")};
  Ordered members = Ordered::array();
  // The vector was passed by value, so moving out of its elements does not touch the caller's
  // list.
  for (auto& w : workers) members.push_back(member(std::move(w)));
  return {{"size", size},
          {"members", members},
          {"reason", "fits"},
          {"evidence", Ordered::array({kReadme})},
          {"confidence", "medium"},
          {"unknowns", Ordered::array()}};
}

// The three options differ only in size: they hold the same four workers under the same ids.
inline Ordered answer() {
  return {{"options", Ordered::array({option("lean"), option("balanced"), option("parallel")})}, {"unknowns", Ordered::array({"x"})}};
}

// The effort list contains "high", which worker() asks for, and the model is the one worker()
// picks for the same id. Passing false for logged_in changes the sign-in state alone.
inline Ordered provider(const std::string& id, bool logged_in = true) {
  const std::string model = id == "claude" ? "claude-opus-4" : "gpt-5-codex";
  return {{"id", id},
          {"binary_path", ""},
          {"models", Ordered::array({{{"id", model}, {"version", "4"}, {"efforts", Ordered::array({{{"id", "low"}}, {{"id", "high"}}, {{"id", "ultra"}}})}}})},
          {"auth", {{"logged_in", logged_in}}},
          {"user_mcp", {{"available", Ordered::array({{{"name", "db"}}})}}},
          {"user_skills", {{"available", Ordered::array()}}}};
}

// The caller supplies the observation time, so the record does not depend on the clock. The
// default ratio of 0.2 means a fifth of the single window is used.
inline Ordered quota(const std::string& id, timefmt::Time observed, double ratio = 0.2) {
  return {{"provider", id},
          {"windows", Ordered::array({{{"id", "5h"}, {"used_ratio", ratio}}})},
          {"observed_at", timefmt::utc_micro(observed)}};
}

}  // namespace morvalix::teamsuggest::validation::testing
