/*
 * Builds what a session is opened and prompted with, fitted to what the agent announced. The
 * prompt function returns either the complete list of blocks or the first failure, never a partial
 * list. The servers function returns the MCP entries, and names reads back their names.
 */
#include "apps/runner/src/providers/acp/input.h"

#include "apps/runner/src/providers/attachments.h"
#include "apps/runner/src/providers/members.h"
#include "apps/runner/src/providers/plugins.h"
#include "apps/runner/src/providers/system_prompt.h"

namespace morvalix::runner::providers::acp {

json::Value text(std::string t) { return {{"type", "text"}, {"text", std::move(t)}}; }

contract::Failure unsupported(const contract::RunAttachment& a) { return {"attachment_unsupported", a.name}; }

std::variant<std::vector<json::Value>, contract::Failure> prompt(const contract::RunStart& run, const Agent& agent) {
  std::vector<json::Value> blocks;
  // A run that continues a provider session leaves the instructions out, since they were sent when
  // that session began.
  if (!run.provider_session_id) {
    std::string instructions = system_prompt(run);
    if (auto c = attachments::citation_instruction(run)) {
      instructions += "\n\n";
      instructions += *c;
    }
    blocks.push_back(text("<instructions>\n" + instructions + "\n</instructions>"));
  }
  // Refused before anything is read: the agent could not take the file anyway.
  if (!agent.image) {
    for (const auto& a : run.attachments) {
      if (a.kind != contract::AttachmentKind::text) return unsupported(a);
    }
  }
  for (const auto& a : run.attachments) {
    // Text attachments get no block of their own in this loop.
    if (a.kind == contract::AttachmentKind::text) continue;
    if (a.kind != contract::AttachmentKind::image) return unsupported(a);
    auto bytes = attachments::read(a, attachments::kBinaryAttachmentBytes);
    if (auto* f = std::get_if<contract::Failure>(&bytes)) return *f;
    blocks.push_back({{"type", "image"}, {"mimeType", a.mime}, {"data", attachments::base64(std::get<std::string>(bytes))}});
  }
  // The flag repeats the conditions under which servers lists the product's own server. Change
  // both together, or the turn text and the session's tools would disagree.
  auto turn = attachments::turn_text(run, run.mcp.has_value() && agent.mcp_http && !run.one_shot);
  if (auto* f = std::get_if<contract::Failure>(&turn)) return *f;
  blocks.push_back(text(std::move(std::get<std::string>(turn))));
  return blocks;
}

// Gives an empty list for a one-shot run or an agent without HTTP support, plugins included.
std::vector<json::Value> servers(const contract::RunStart& run, const Agent& agent) {
  std::vector<json::Value> out;
  if (!agent.mcp_http || run.one_shot) return out;
  if (run.mcp) {
    json::Value auth = {{"name", "Authorization"}, {"value", "Bearer " + run.mcp->token}};
    out.push_back({{"type", "http"}, {"name", std::string(kServerName)}, {"url", run.mcp->url},
                   {"headers", json::Value::array({std::move(auth)})}});
  }
  for (auto& s : plugins::acp_servers(run)) out.push_back(std::move(s));
  return out;
}

std::vector<std::string> names(const std::vector<json::Value>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) {
    if (const auto& n = providers::at(s, "name"); n.is_string()) out.push_back(n.get<std::string>());
  }
  return out;
}

}  // namespace morvalix::runner::providers::acp
