// The staff-agent tools: "send_message", with which a staff agent tells the
// user something through its channels, "append_row", with which it adds a
// row to one of its datasets, "api_call", with which it calls one of its
// project's saved API templates, and "propose_routine", with which it
// shows the user a new routine as a card from its chat. The tools check
// their arguments and forward: the staff service decides which channel or
// template exists, asks for approval and what a card holds.
// The definition is built once on first use and only read afterwards; the
// handler keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"

#include "server/internal/mcp/tool/tool.h"

namespace morvalix::mcp::tool {

// An API template's answer as the agent reads it.
struct APIResponse {
  std::int64_t Status = 0;
  std::string Body;
  bool Truncated = false;
};

// What the staff-agent tools call on the staff service; the composition root
// adapts the real service. Each receives the call's context and the
// caller's run scope.
class Staff {
 public:
  virtual ~Staff() = default;
  // The card of a routine draft, as compact JSON. The raw arguments are the
  // service's to read; its refusals (a scope that is not a staff chat, a
  // draft it does not accept) come back as its errors.
  virtual morvalix::Result<std::string> ProposeRoutine(const Context& ctx, const Scope& scope,
                                                       std::string_view raw) = 0;
  // Where the row went (the workbook's path). The service decides which
  // dataset the name means; its refusals come back as its errors.
  virtual morvalix::Result<std::string> AppendRow(const Context& ctx, const Scope& scope, const std::string& dataset,
                                                  const std::vector<std::string>& columns,
                                                  const std::vector<json::Ordered>& values) = 0;
  // The names the message went to, as one text; channel empty: all of them.
  virtual morvalix::Result<std::string> SendMessage(const Context& ctx, const Scope& scope,
                                                    const std::string& channel, const std::string& title,
                                                    const std::string& text) = 0;
  // The answer of the named template called with the parameters (a JSON
  // object); the service's refusals (unknown template, denied approval,
  // unreachable API) come back as its errors. Without an override: none.
  virtual morvalix::Result<APIResponse> APICall(const Context& ctx, const Scope& scope, const std::string& name,
                                                const json::Ordered& params);
};

// send_message's limits, in code points.
inline constexpr std::size_t kMaxMessageChars = 4000;
inline constexpr std::size_t kMaxMessageTitleChars = 200;

// What propose_agent calls on the Agent builder: the card of a draft, as
// compact JSON. The raw arguments are the builder's to read strictly; its
// refusals (a run that is not a builder run, a draft it does not accept)
// come back as its errors.
class Builder {
 public:
  virtual ~Builder() = default;
  virtual morvalix::Result<std::string> ProposeAgent(const Context& ctx, const Scope& scope, std::string_view raw) = 0;
};

// The schedule object of the staff drafts, a JSON Schema.
extern const std::string_view kScheduleSchema;
// The input schema of propose_agent (and of the staff tool's drafts).
const std::string& AgentSchema();

const Definition& AppendRow();
const Definition& ProposeRoutine();
const Definition& ProposeAgent();
const Definition& SendMessage();
const Definition& APICall();

}  // namespace morvalix::mcp::tool
