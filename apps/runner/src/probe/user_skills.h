// The user's own skills of an agent tool: Claude is asked through a
// restricted session's initialize answer (with its plugin list), Codex
// through a short-lived app server's "skills/list". A name that two entries
// claim is dropped entirely. No state; each listing owns its child process.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/contract/provider.h"
#include "common/json/json.h"

namespace morvalix::runner::probe::user_skills {

inline constexpr auto kListLimit = std::chrono::seconds(40);

// A listed skill; path is the skill's SKILL.md for Codex, empty for Claude.
struct Listed {
  contract::UserSkill skill;
  std::string path;
  bool operator==(const Listed&) const = default;
};

std::vector<contract::UserSkill> parse_claude(const json::Value& commands, const json::Value& plugins);
std::optional<std::vector<Listed>> parse_codex(const json::Value& result);
// Sorted by name; every name that occurs more than once goes, all copies.
std::vector<Listed> unique(std::vector<Listed> skills);

// The listing within 40 s; none on failure.
boost::asio::awaitable<std::optional<std::vector<Listed>>> read(std::string program, std::string provider);
boost::asio::awaitable<contract::UserSkillsCatalog> catalog(std::string program, std::string provider);

}  // namespace morvalix::runner::probe::user_skills
