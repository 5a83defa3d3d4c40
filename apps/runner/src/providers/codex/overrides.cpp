/*
 * Turns the fields of a run record into "-c" settings and environment variables for a Codex child.
 * mcp_overrides extends the isolation list it is given, while worker_overrides returns a list of
 * its own; command_line joins the two in that order. Both write their own settings through pair,
 * which puts the flag directly before its setting, and the removal of an old server entry counts
 * on that. The approval words chosen here agree with those policy() in session.cpp sends with the
 * thread, so change them together.
 */
#include "apps/runner/src/providers/codex/overrides.h"

#include "apps/runner/src/providers/plugins.h"
#include "apps/runner/src/providers/role_tools.h"
#include "apps/runner/src/providers/system_prompt.h"
#include "common/runtime/mcp_tools.h"
#include "common/text/text.h"

namespace morvalix::runner::providers::codex {

using contract::Access;
using contract::RoleName;

namespace {

constexpr std::string_view kReadOnlyTools[] = {
    "search_memory", "search_history", "read_history", "save_memory", "repo_read",
    "repo_list",     "design_list",    "design_get",   "store_get",   "store_check",
};

void pair(std::vector<std::string>& out, std::string setting) {
  out.emplace_back("-c");
  out.push_back(std::move(setting));
}

// The qa role alone is not enough: without an access value the run gets no QA sandbox settings.
bool qa_sandbox(const contract::RunStart& run) {
  return run.role && run.role->name == RoleName::qa && run.access.has_value();
}

}  // namespace

bool closed(const contract::RunStart& run) { return run.one_shot || role_tools::reading_role(run); }

std::string_view approval_mode(const contract::RunStart& run) {
  if (run.access == Access::auto_) return "auto";
  if (run.access == Access::full) return "approve";
  return "prompt";
}

std::string toml_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::vector<std::string> mcp_overrides(std::vector<std::string> a, const contract::RunStart& run) {
  pair(a, "memories.use_memories=false");
  pair(a, "memories.generate_memories=false");
  // The sub-agent switches are left out only for a run without a role whose access is set and is
  // not worker.
  if (run.role || run.access == Access::worker || !run.access) {
    pair(a, "features.multi_agent=false");
    pair(a, "agents.max_depth=0");
    pair(a, "features.multi_agent_v2.max_concurrent_threads_per_session=1");
  }
  for (auto& p : plugins::codex(run, approval_mode(run))) a.push_back(std::move(p));
  if (run.mcp && !run.one_shot) {
    const std::string own = "mcp_servers." + std::string(role_tools::kProductServer) + ".";
    // The list may already hold a setting for this server; its pair goes before the new
    // registration is appended. The scan starts at 1 because the flag sits one place before its
    // setting: a match at 5 erases 4 and 5.
    for (std::size_t i = 1; i < a.size(); ++i) {
      if (a[i].starts_with(own)) {
        a.erase(a.begin() + static_cast<std::ptrdiff_t>(i) - 1, a.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        break;
      }
    }
    auto reg = runtime::mcp_tools::codex(run.mcp->url, runtime::mcp_tools::ALL);
    a.insert(a.end(), reg.begin(), reg.end());
    if (role_tools::reading_role(run)) {
      json::Value list = json::Value::array();
      for (auto t : kReadOnlyTools) list.push_back(std::string(t));
      // A JSON array of these plain names is also a valid TOML array.
      pair(a, own + "enabled_tools=" + json::encode(list, false));
    }
  }
  return a;
}

contract::EnvPairs env(const contract::RunStart& run) {
  contract::EnvPairs out;
  // The token is passed under the same condition as the server registration in mcp_overrides;
  // change the two together.
  if (run.mcp && !run.one_shot) out.emplace_back(kMcpTokenVar, run.mcp->token);
  for (auto& p : worker_env(run)) out.push_back(std::move(p));
  return out;
}

std::vector<std::string> worker_overrides(const contract::RunStart& run, const std::filesystem::path& cwd) {
  std::vector<std::string> out;
  const bool cache = run.tool_cache.has_value();
  const bool qa = qa_sandbox(run);
  if (!cache && run.access != Access::full && run.access != Access::worker && !qa) return out;
  json::Value roots = json::Value::array();
  roots.push_back(role_tools::path_text(cwd));
  for (const auto& r : run.tool_cache_roots) roots.push_back(r);
  pair(out, "sandbox_workspace_write.writable_roots=" + json::encode(roots, false));
  for (const auto& [name, value] : run.tool_cache_settings) {
    pair(out, "shell_environment_policy.set." + name + "=" + toml_string(value));
  }
  // Full access keeps the roots and cache variables but sets no sandbox mode here; thread_params
  // asks for it.
  if (run.access == Access::full) return out;
  std::string policy;
  if (run.access == Access::worker) {
    policy = "on-request";
  } else if (qa && (run.access == Access::ask || run.access == Access::edits)) {
    policy = "untrusted";
  } else if (qa && run.access == Access::auto_) {
    policy = "on-request";
  } else {
    // Reached by a run that is here only for its tool cache, such as ask access without the qa
    // role: it keeps the roots and variables.
    return out;
  }
  pair(out, "sandbox_mode=\"workspace-write\"");
  pair(out, "approval_policy=\"" + policy + "\"");
  pair(out, "sandbox_workspace_write.network_access=true");
  pair(out, "sandbox_workspace_write.exclude_tmpdir_env_var=false");
  pair(out, "sandbox_workspace_write.exclude_slash_tmp=false");
  if (qa) {
    std::vector<std::string> entries;
    // Each socket path is a quoted TOML key, since a bare key cannot hold a slash; no sockets
    // leave an empty table.
    for (const auto& s : role_tools::docker_sockets()) entries.push_back(toml_string(s) + "=\"allow\"");
    pair(out,
         "features.network_proxy={enabled=true,mode=\"full\",domains={\"*\"=\"allow\"},unix_sockets={" +
             text::join(entries, ",") +
             "},proxy_url=\"http://127.0.0.1:0\",socks_url=\"http://127.0.0.1:0\",enable_socks5=false,"
             "allow_upstream_proxy=false,allow_local_binding=true,dangerously_allow_all_unix_sockets=false}");
  }
  return out;
}

std::optional<contract::Failure> validate(const contract::RunStart& run) {
  // An unset effort differs from "ultra" and passes.
  if ((run.role || run.access == Access::worker) && run.effort == "ultra") {
    return contract::Failure{"effort_unsupported",
                             "Codex role and worker runs do not support effort ultra; choose a lower effort."};
  }
  return std::nullopt;
}

}  // namespace morvalix::runner::providers::codex
