// The run start command and the records it carries: project profile, run
// environment (a whitelist of names), browser and MCP access, plugin MCP
// servers, and the run's access mode, role, tool selection and attachments.
// The server writes it (write()), the runner reads it strictly (read_run_start()).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/contract/payloads.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::contract {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct ProfilePrompt {
  std::uint64_t version = 0;
  std::string text;
  bool operator==(const ProfilePrompt&) const = default;
};

struct BrowserEnv {
  std::string cdp;
  std::string token;
  // ("MORVALIX_BROWSER_CDP", cdp), ("MORVALIX_BROWSER_TOKEN", token).
  EnvPairs env() const;
  bool operator==(const BrowserEnv&) const = default;
};

struct McpAccess {
  std::string url;
  std::string token;
  bool operator==(const McpAccess&) const = default;
};

struct RunPlugin {
  std::string name;
  std::string url;
  std::optional<std::string> token;
  std::vector<std::string> deny;
  std::string note;
  bool operator==(const RunPlugin&) const = default;
};

// True when the runner may offer the plugin to an agent: a plain name that is
// not the system's own server, and an https or local relay url.
bool plugin_offered(const RunPlugin& p);

enum class Access { ask, edits, auto_, full, worker };
std::string_view name(Access a);
Result<Access> parse_access(std::string_view s);

enum class RoleName { lead, analyst, developer, qa, consult, reviewer, custom };
std::string_view name(RoleName r);
Result<RoleName> parse_role_name(std::string_view s);

struct RunRole {
  RoleName name = RoleName::custom;
  std::string instructions;
  bool operator==(const RunRole&) const = default;
};

// "all", or exactly the listed names (duplicates kept).
struct ToolSelection {
  std::optional<std::vector<std::string>> names;  // nullopt: all
  bool allows(std::string_view name) const;
  bool operator==(const ToolSelection&) const = default;
};

struct RoleTools {
  std::optional<std::vector<std::string>> builtin;  // the server writes null for none; the runner requires a list
  ToolSelection mcp;
  ToolSelection skills;
  bool operator==(const RoleTools&) const = default;
};

struct RunAttachment {
  std::string path;
  std::string name;
  std::string mime;
  AttachmentKind kind = AttachmentKind::text;
  bool operator==(const RunAttachment&) const = default;
};

// The checked environment of a run: only whitelisted names, no NUL in values,
// kept in ascending name order.
class RunEnv {
 public:
  RunEnv() = default;
  static bool name_allowed(std::string_view name);
  // Checks every entry in name order; the first failure refuses them all.
  static Result<RunEnv> check(std::map<std::string, std::string> entries);

  EnvPairs pairs() const { return {entries_.begin(), entries_.end()}; }
  const std::map<std::string, std::string>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  bool operator==(const RunEnv&) const = default;

 private:
  std::map<std::string, std::string> entries_;
};

struct RunStart {
  std::string user_instructions;
  std::optional<ProfilePrompt> project_profile;
  std::string cid;  // server: set by the relay
  RunEnv env;
  std::optional<RoleTools> role_tools;
  std::vector<std::string> write_scope;
  std::optional<BrowserEnv> browser;
  std::string run_id;
  std::string thread_id;
  std::string project_id;
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::string text;
  std::optional<std::string> provider_session_id;
  std::optional<std::string> cwd;
  std::optional<Access> access;
  std::optional<std::string> context;
  std::vector<RunAttachment> attachments;
  std::optional<std::string> memory;
  std::optional<McpAccess> mcp;
  std::vector<std::string> user_mcp_disabled;
  std::vector<std::string> user_skills_disabled;
  std::vector<RunPlugin> plugins;
  std::optional<RunRole> role;
  // Never on the wire; set by the runner while it prepares the run.
  std::optional<EnvPairs> tool_cache;
  // Set with tool_cache: the cache's writable roots (its own folder first)
  // and its settings variables (tool_cache without the Go proxy).
  std::vector<std::string> tool_cache_roots;
  std::vector<std::string> tool_cache_readable;
  EnvPairs tool_cache_settings;
  bool one_shot = false;

  // The receipt check: the four identifiers are non-empty.
  bool valid() const;
  // Whether a built-in tool group is selected (every group without role_tools).
  bool selects_builtin(std::string_view group) const;
  bool may_edit() const;
  bool may_shell() const;
  // The plugin token variables: "MORVALIX_PLUGIN_<n>_TOKEN" for each offered
  // plugin with a token, n its position in plugins; none for one-shot,
  // analyst and consult runs.
  EnvPairs plugin_env() const;
  // Analyst and consult runs are read-only whatever the server sent: no
  // access mode, no provider session, built-in "repo_read" only (plus
  // "web_fetch" for an analyst unless role_tools left it out), no MCP
  // servers, no skills. Called before an adapter starts the run.
  void restrict_read_only_role();
  // Every variable of an agent process in the order they are set: env,
  // browser, tool cache, plugin tokens (a later pair wins over an earlier one).
  EnvPairs process_env() const;

  bool operator==(const RunStart&) const = default;
};

// The line a role run's text gains for a file its provider cannot take:
// "\nAttached file (not viewable by this engine): <name> (<mime>) — <path>",
// runs of white space in the name folded to one blank.
std::string unviewable_attachment_line(std::string_view name, std::string_view mime, std::string_view path);

// The runner's reading of a delivery object (cid and kind are the delivery's
// and ignored here, like any member outside the record).
Result<RunStart> read_run_start(const json::Ordered& v);

// The server's form, members in record order, empty ones left out.
void write(json::Writer& w, const RunStart& s);
void write(json::Writer& w, const RoleTools& t);
void write(json::Writer& w, const RunAttachment& a);

// Readers of the role records, also used by the server for its stored team data.
Result<RoleTools> read_role_tools(const json::Ordered& v);
Result<ToolSelection> read_tool_selection(const json::Ordered& v);
// The server's lenient reading of a stored selection: trimmed "all", or text
// starting with "[" holding an array of strings; anything else (null
// included) is "expected all or names".
Result<ToolSelection> read_stored_selection(std::string_view text);

// Access mode of a role run for a worker record: the lower of the thread's
// level and the worker's ceiling, written as a mode (nullopt: read-only).
std::optional<Access> role_run_access(std::string_view thread_mode, std::string_view ceiling,
                                      std::string_view role);

}  // namespace morvalix::contract
