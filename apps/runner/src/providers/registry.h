// The provider registry: which agent tools are installed, one adapter per
// provider, the path and file stamp of each tool, and the descriptions the
// hello carries. A registry is built whole by detect() and then only read;
// the run table replaces it as a whole. Reads are safe from any thread.
#pragma once

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/runner/src/probe/probe.h"
#include "apps/runner/src/providers/adapter.h"
#include "common/contract/provider.h"

namespace morvalix::runner::providers {

// The canonical path of a tool (links resolved) and its modification time.
struct Stamp {
  std::filesystem::path path;
  std::timespec modified{};
};
std::optional<Stamp> stamp(const std::filesystem::path& path);
// Whether the tool at path differs from old; no new stamp is no change.
bool changed(const std::filesystem::path& path, const std::optional<Stamp>& old);

// How each command-line provider's tool is found: Claude's and Codex's rows,
// then those of the ACP agents' table (which adds how each agent runs).
using ToolSpec = probe::ToolSpec;
const std::vector<ToolSpec>& tool_specs();  // claude, codex, commandcode, opencode, kiro, cursor

class Registry {
 public:
  std::map<std::string, std::string> binaries;
  std::map<std::string, Stamp> stamps;
  std::map<std::string, std::shared_ptr<const ProviderAdapter>> adapters;
  std::map<std::string, contract::UserMcpCatalog> user_mcp;
  std::map<std::string, contract::UserSkillsCatalog> user_skills;
  // An agent probe ran out of time: the agent is listed without models.
  bool probe_timed_out = false;

  void found(const std::string& id, const std::string& path);
  bool clis_changed() const;
  std::vector<contract::ProviderInfo> describe() const;
  // Exact, case-sensitive.
  std::shared_ptr<const ProviderAdapter> find(const std::string& id) const;
};

// Locates one provider's tool: the override, then each name on PATH; the
// last name's error when none is found.
probe::ProbeResult<std::string> locate_tool(const ToolSpec& spec);

// Builds a registry from the machine's current state; blocking (file-system
// calls only). Never fails; what it cannot find is logged and left out.
Registry detect();

}  // namespace morvalix::runner::providers
