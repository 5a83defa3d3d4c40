// The provider description: what the runner tells the server about each
// coding-agent provider it can start. ProviderInfo is the runner's record
// (written in the hello frame); Provider is the server's twin, which keeps
// models and auth as the JSON text it received and writes them back unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/contract/envelope.h"
#include "common/contract/payloads.h"
#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::contract {

struct UserMcpServer {
  std::string name;
  std::optional<std::string> type;
  bool operator==(const UserMcpServer&) const = default;
};

struct UserMcpCatalog {
  std::vector<UserMcpServer> available;
  std::optional<std::string> error;
  bool operator==(const UserMcpCatalog&) const = default;
};

struct UserSkill {
  std::string name;
  std::string description;
  std::string source;
  bool operator==(const UserSkill&) const = default;
};

struct UserSkillsCatalog {
  std::vector<UserSkill> available;
  std::optional<std::string> error;
  bool operator==(const UserSkillsCatalog&) const = default;
};

struct Capabilities {
  std::optional<bool> incremental_text;
  std::optional<bool> structured_tool_events;
  std::optional<bool> explicit_resume;
  std::optional<bool> native_cancel;
  std::optional<bool> interactive_approval;
  std::optional<bool> usage_fields;
  std::optional<std::vector<AttachmentKind>> attachments;
  bool operator==(const Capabilities&) const = default;
};

struct EffortInfo {
  std::string id;
  std::optional<std::string> description;
  bool operator==(const EffortInfo&) const = default;
};

struct ModelInfo {
  std::string id;
  std::string name;
  std::optional<std::string> group;
  std::optional<std::string> version;
  std::optional<std::string> description;
  bool is_default = false;
  std::vector<EffortInfo> efforts;
  std::optional<std::string> default_effort;
  bool operator==(const ModelInfo&) const = default;
};

struct AuthInfo {
  bool logged_in = false;
  std::optional<std::string> method;
  bool operator==(const AuthInfo&) const = default;
};

// The runner's record.
struct ProviderInfo {
  std::optional<std::string> binary_path;
  UserMcpCatalog user_mcp;
  UserSkillsCatalog user_skills;
  std::string id;
  Capabilities capabilities;
  std::vector<ModelInfo> models;
  AuthInfo auth;
  bool operator==(const ProviderInfo&) const = default;
};

// Writes one provider. A binary_path that is not valid UTF-8 has no JSON
// form; rather than fail the whole hello, the provider is described as not
// found (no binary_path), which the server already handles.
void write(json::Writer& w, const ProviderInfo& p);

// ---- server side ----

// The server's catalogs: an absent list is kept apart from an empty one.
struct ServerMcpCatalog {
  std::optional<std::vector<UserMcpServer>> available;
  std::string error;
  bool operator==(const ServerMcpCatalog&) const = default;
};

struct ServerSkillsCatalog {
  std::optional<std::vector<UserSkill>> available;
  std::string error;
  bool operator==(const ServerSkillsCatalog&) const = default;
};

struct ServerCapabilities {
  std::optional<bool> incremental_text;
  std::optional<bool> structured_tool_events;
  std::optional<bool> explicit_resume;
  std::optional<bool> native_cancel;
  std::optional<bool> interactive_approval;
  std::optional<bool> usage_fields;
  std::vector<std::string> attachments;
  bool operator==(const ServerCapabilities&) const = default;
};

struct Provider {
  std::string binary_path;
  std::string id;
  ServerMcpCatalog user_mcp;
  ServerSkillsCatalog user_skills;
  ServerCapabilities capabilities;
  std::string models;  // JSON text as received; empty when absent
  std::string auth;    // JSON text as received; empty when absent
  bool operator==(const Provider&) const = default;

  // auth read as an object with logged_in true.
  bool logged_in() const;
  // The models as the server's checks read them; a models text that is not
  // JSON, or null, or of another shape reads as no models.
  struct Model {
    std::string id;
    std::string version;
    bool is_default = false;
    std::vector<std::string> efforts;
    bool operator==(const Model&) const = default;
  };
  std::vector<Model> model_list() const;

  // The provider's user tool names, as tool selections refer to them.
  std::vector<std::string> mcp_names() const;
  std::vector<std::string> skill_names() const;
};

// Reads one element of a hello's providers (unknown members ignored).
Result<Provider> read_provider(std::string_view text);
Result<std::vector<Provider>> read_providers(std::string_view array_text);

// Writes the server's form: binary_path (when set), id, user_mcp and
// user_skills (unless list absent and error empty), capabilities, models and
// auth (raw, when set). escape_html follows the server's encoder.
Result<void> write(json::Writer& w, const Provider& p);

}  // namespace morvalix::contract
