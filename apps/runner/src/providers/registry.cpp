/*
 * Finds the installed agent tools, builds adapters for them and later tells whether the tools on
 * disk have changed. detect() takes its search rows from tool_specs() and paths from
 * locate_tool(), records path and file stamp through found(), and hands the results of the
 * provider probes to the adapters. clis_changed() compares those stamps with the disk, and
 * describe() joins the maps, which share the provider id as their key.
 */
#include "apps/runner/src/providers/registry.h"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "apps/runner/src/config/workspace.h"
#include "apps/runner/src/probe/probe.h"
#include "apps/runner/src/providers/acp/acp.h"
#include "apps/runner/src/providers/claude/claude.h"
#include "apps/runner/src/providers/claude/probes.h"
#include "apps/runner/src/providers/codex/codex.h"
#include "apps/runner/src/providers/echo/echo.h"
#include "apps/runner/src/runlog/runlog.h"
#include "common/contract/payloads.h"

namespace morvalix::runner::providers {

namespace fs = std::filesystem;
namespace asio = boost::asio;

std::optional<Stamp> stamp(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  struct stat st{};
  if (::stat(canonical.c_str(), &st) != 0) return std::nullopt;
  return Stamp{canonical, st.st_mtim};
}

bool changed(const fs::path& path, const std::optional<Stamp>& old) {
  auto now = stamp(path);
  if (!now) return false;
  if (!old) return true;
  // A link moved to another file with the same time still differs by path, and nanoseconds catch
  // two writes within one second.
  return now->path != old->path || now->modified.tv_sec != old->modified.tv_sec ||
         now->modified.tv_nsec != old->modified.tv_nsec;
}

const std::vector<ToolSpec>& tool_specs() {
  // Built once, on first use; C++ makes this initialisation thread-safe, and the returned
  // reference stays valid afterwards.
  static const std::vector<ToolSpec> specs = [] {
    std::vector<ToolSpec> s = {{"claude", {"claude"}, "MORVALIX_CLAUDE_BIN"}, {"codex", {"codex"}, "MORVALIX_CODEX_BIN"}};
    // The ACP rows as tools only: how the agents run stays in their table.
    for (const probe::ToolSpec& row : acp::table()) s.push_back(row);
    return s;
  }();
  return specs;
}

probe::ProbeResult<std::string> locate_tool(const ToolSpec& spec) { return probe::locate(spec); }

void Registry::found(const std::string& id, const std::string& path) {
  binaries[id] = path;
  // An override may name a file that does not exist. Its path is then kept without a stamp, and
  // clis_changed() reports a change once the file appears.
  if (auto s = stamp(path)) stamps[id] = *s;
}

bool Registry::clis_changed() const {
  for (const auto& [id, path] : binaries) {
    auto it = stamps.find(id);
    std::optional<Stamp> old;
    if (it != stamps.end()) old = it->second;
    if (changed(path, old)) return true;
  }
  // Known tools were compared above. A tool that was absent counts as a change as soon as it can
  // be located.
  for (const auto& spec : tool_specs()) {
    if (binaries.contains(std::string(spec.id))) continue;
    if (locate_tool(spec)) return true;
  }
  return false;
}

std::vector<contract::ProviderInfo> Registry::describe() const {
  std::vector<contract::ProviderInfo> out;
  // The map is walked in key order, so the output is sorted by id. A provider without an entry in
  // a side map, such as echo with no binary, keeps that field's default.
  for (const auto& [id, adapter] : adapters) {
    contract::ProviderInfo p;
    p.id = std::string(adapter->id());
    if (auto b = binaries.find(id); b != binaries.end()) p.binary_path = b->second;
    if (auto m = user_mcp.find(id); m != user_mcp.end()) p.user_mcp = m->second;
    if (auto s = user_skills.find(id); s != user_skills.end()) p.user_skills = s->second;
    p.capabilities = adapter->capabilities();
    p.models = adapter->models();
    p.auth = adapter->auth();
    out.push_back(std::move(p));
  }
  return out;
}

std::shared_ptr<const ProviderAdapter> Registry::find(const std::string& id) const {
  auto it = adapters.find(id);
  return it == adapters.end() ? nullptr : it->second;
}

Registry detect() {
  Registry r;
  if (const char* v = std::getenv("MORVALIX_ENABLE_ECHO"); v != nullptr && std::string_view(v) == "1") {
    r.adapters["echo"] = std::make_shared<echo::EchoAdapter>();
  }
  std::optional<std::string> ws_env;
  if (const char* v = std::getenv("MORVALIX_WORKSPACE")) ws_env = v;
  std::optional<runtime::Instance> instance;
  if (auto i = runtime::Instance::current()) instance = *i;
  const auto workspace = config::default_workspace(ws_env, instance);
  // Echo needs no workspace, so it is already in r and survives this early return.
  if (!workspace) {
    runlog::line("no workspace folder; CLI providers disabled");
    return r;
  }
  // The ACP agents are probed on a thread of their own while Claude and
  // Codex are detected; neither waits for the other.
  std::vector<acp::Located> probed;
  std::thread probing([&probed] { probed = acp::acp_probes(); });
  for (const auto& spec : tool_specs()) {
    const std::string id(spec.id);
    // The ACP rows are left to acp_probes() on the other thread; handling them here would probe
    // them twice.
    if (id != "claude" && id != "codex") continue;
    auto l = locate_tool(spec);
    if (!l) {
      runlog::line(id + " disabled: " + l.error().text());
      continue;
    }
    const std::string path = *l;
    r.found(id, path);
    if (id == "claude") {
      auto found = claude::detect(path);
      r.user_mcp[id] = std::move(found.user_mcp);
      r.user_skills[id] = std::move(found.user_skills);
      r.adapters[id] =
          std::make_shared<claude::ClaudeAdapter>(path, *workspace, std::move(found.models), std::move(found.auth));
    } else {
      auto found = codex::detect(path);
      r.user_mcp[id] = std::move(found.user_mcp);
      r.user_skills[id] = std::move(found.user_skills);
      r.adapters[id] =
          std::make_shared<codex::CodexAdapter>(path, *workspace, std::move(found.models), std::move(found.auth));
    }
  }
  // The thread writes to probed until it ends, so the list may be read only after this join.
  // Merging here also means that r is changed by one thread alone.
  probing.join();
  for (auto& p : probed) {
    const std::string id(p.spec->id);
    r.found(id, p.path);
    if (p.probe.timed_out) r.probe_timed_out = true;
    r.adapters[id] = std::make_shared<acp::AcpAdapter>(p.path, *workspace, std::move(p.probe), *p.spec);
  }
  return r;
}

}  // namespace morvalix::runner::providers
