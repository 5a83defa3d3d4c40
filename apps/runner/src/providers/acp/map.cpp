/*
 * Turns an agent's session updates into run events and text snapshots. Mapper::update picks a
 * handler by the update's kind, and the handlers share the open message, the reasoning flag, the
 * started tools and the calls held back for lack of detail. Updates must therefore be fed in the
 * order they arrive, and Mapper::end must follow the last one to release what is still held or
 * open. Text and tool events do not interleave: starting a tool first closes the reasoning and the
 * message.
 */
#include "apps/runner/src/providers/acp/map.h"

#include <limits>

#include "apps/runner/src/providers/members.h"

namespace morvalix::runner::providers::acp {

using contract::Event;
using contract::Level;

namespace {

using providers::at;

// An absent or wrongly typed member reads as empty text, so it matches none of the known kinds.
std::string str(const json::Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The unsigned case comes first because the library's integer test also accepts unsigned values.
// One above the signed maximum yields nothing instead of wrapping to a negative number; fractions
// yield nothing too.
std::optional<std::int64_t> int64(const json::Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

bool starts_with(const std::string& s, std::string_view p) { return s.size() >= p.size() && s.compare(0, p.size(), p) == 0; }

// Text of the "content" items that carry text, in order.
std::string content_text(const json::Value& call) {
  std::string out;
  const auto& items = at(call, "content");
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    if (at(item, "type") != "content") continue;
    const auto& inner = at(item, "content");
    if (at(inner, "type") == "text" && at(inner, "text").is_string()) out += at(inner, "text").get<std::string>();
  }
  return out;
}

// Kinds of update that show nothing in the run.
constexpr std::string_view kQuiet[] = {
    "plan",           "notice",           "usage_update",          "user_message_chunk",
    "current_mode_update", "session_info_update", "config_option_update", "compaction_summary_chunk",
    "available_commands_update",
};

}  // namespace

// Brings the agents' ways of joining server and tool into one form: with server "halvorek", both
// "halvorek_repo_read" and "@halvorek/repo_read" give "mcp:halvorek/repo_read". A title that is
// only the prefix does not match. The first server that fits wins, so the order of the list
// counts.
std::optional<std::string> mcp_name(const std::string& title, const std::vector<std::string>& servers) {
  for (const auto& s : servers) {
    for (const std::string& prefix : {s + "_", s + "::", "@" + s + "/", s + ": ", s + "-"}) {
      if (title.size() > prefix.size() && starts_with(title, prefix)) {
        return "mcp:" + s + "/" + title.substr(prefix.size());
      }
    }
  }
  return std::nullopt;
}

// Copies the raw input and adds "file_path" when that key is absent, so readers need to know one
// spelling. An edit with {"filePath": "a.txt"} keeps that key and gains "file_path": "a.txt". The
// first location is the last resort, and without raw input there are no arguments at all.
std::optional<json::Value> args(const json::Value& call) {
  const auto& raw = at(call, "rawInput");
  if (!raw.is_object() || raw.empty()) return std::nullopt;
  json::Value a = raw;
  if (!raw.contains("file_path")) {
    std::optional<std::string> path;
    for (std::string_view key : {"filePath", "filepath", "path"}) {
      if (const auto& v = at(raw, key); v.is_string()) {
        path = v.get<std::string>();
        break;
      }
    }
    if (!path) {
      const auto& locations = at(call, "locations");
      if (locations.is_array() && !locations.empty()) {
        if (const auto& p = at(locations.front(), "path"); p.is_string()) path = p.get<std::string>();
      }
    }
    // For a command, a path is no file argument, so nothing is added.
    if (path && at(call, "kind") != "execute") a["file_path"] = *path;
  }
  return a;
}

// Prefers plain text: a string as it is, then a string "output" member, and otherwise the whole
// value as JSON.
std::optional<std::string> raw_output(const json::Value& raw) {
  if (raw.is_null()) return std::nullopt;
  if (raw.is_string()) return raw.get<std::string>();
  if (const auto& o = at(raw, "output"); o.is_string()) return o.get<std::string>();
  return json::encode(raw, false);
}

// Tries three places for the exit code, in order. A command without a code still gives evidence,
// with the code left empty.
std::optional<contract::ShellEvidence> shell(const json::Value& a, const json::Value& raw) {
  const auto& command = at(a, "command");
  if (!command.is_string()) return std::nullopt;
  std::optional<std::int64_t> code = int64(at(at(raw, "metadata"), "exit"));
  if (!code) code = int64(at(raw, "exitCode"));
  if (!code) code = int64(at(raw, "exit_code"));
  return contract::ShellEvidence{command.get<std::string>(), code, std::nullopt};
}

// Decides from the surest sign to the weakest: a server name already recorded for this call, the
// provider and tool in the raw input, the tool id, the label, the name recorded at the start, and
// last the kind. Approval uses the same method, so a change here also changes which calls are
// approved without asking.
std::string Mapper::name(const json::Value& call) const {
  const std::string id = str(at(call, "toolCallId"));
  auto started = tools_.find(id);
  if (started != tools_.end() && starts_with(started->second.name, "mcp:")) return started->second.name;
  std::string label = "tool";
  if (const auto& n = at(call, "name"); n.is_string()) {
    label = n.get<std::string>();
  } else if (const auto& t = at(call, "title"); t.is_string()) {
    label = t.get<std::string>();
  }
  const auto& raw = at(call, "rawInput");
  const auto& provider = at(raw, "providerIdentifier");
  const auto& tool = at(raw, "toolName");
  if (provider.is_string() && tool.is_string() && !tool.get<std::string>().empty()) {
    const std::string p = provider.get<std::string>();
    // A provider that is not one of the session's servers is not taken as one; the later signs
    // decide.
    for (const auto& s : servers_) {
      if (s == p) return "mcp:" + p + "/" + tool.get<std::string>();
    }
  }
  const auto& tool_id = at(raw, "tool_id");
  if (tool_id.is_string()) {
    if (auto m = mcp_name(tool_id.get<std::string>(), servers_)) return *m;
  }
  if (auto m = mcp_name(label, servers_)) return *m;
  if (started != tools_.end()) return started->second.name;
  const std::string kind = str(at(call, "kind"));
  if (kind == "read") return "Read";
  if (kind == "edit" || kind == "move" || kind == "delete") return "Edit";
  if (kind == "search") return "Grep";
  // This exact name makes apply attach shell evidence when the tool completes.
  if (kind == "execute") return "command";
  if (kind == "fetch") return "WebFetch";
  return label;
}

std::vector<Out> Mapper::update(const json::Value& u) {
  std::vector<Out> out;
  const std::string kind = str(at(u, "sessionUpdate"));
  if (kind == "agent_message_chunk") {
    text_chunk(u, out);
  } else if (kind == "agent_thought_chunk") {
    // Only the first thought of a stretch emits an event; the thought's text is not passed on.
    if (!reasoning_) {
      reasoning_ = true;
      out.push_back(contract::make_event(contract::Reasoning{true, std::nullopt}));
    }
  } else if (kind == "tool_call") {
    tool_call(u, out);
  } else if (kind == "tool_call_update") {
    // An update for a call not yet started goes through tool_call. That covers both a held call
    // that now has more detail and an agent that never announced the call.
    if (tools_.contains(str(at(u, "toolCallId")))) {
      apply(u, out);
    } else {
      tool_call(u, out);
    }
  } else if (kind == "compaction_update") {
    if (at(u, "status") == "completed") out.push_back(out::diagnostic(Level::info, "context_compacted"));
  } else if (std::find(std::begin(kQuiet), std::end(kQuiet), kind) == std::end(kQuiet)) {
    out.push_back(out::diagnostic(Level::info, "unknown_update:" + kind));
  }
  return out;
}

// Does nothing when no reasoning is open, so callers need not check first; close_text behaves the
// same way.
void Mapper::end_reasoning(std::vector<Out>& out) {
  if (!reasoning_) return;
  reasoning_ = false;
  out.push_back(contract::make_event(contract::Reasoning{false, std::nullopt}));
}

void Mapper::close_text(std::vector<Out>& out) {
  if (!open_) return;
  Text t = std::move(*open_);
  open_.reset();
  out.push_back(Snapshot{t.id, t.id + ":0", std::move(t.text), 1});
  out.push_back(contract::make_event(contract::MessageRef{t.id}));
}

// A chunk without a message id joins the open message, while one with a different id closes it and
// starts another. Chunks with ids "x", none and "y" give two messages, the first holding two
// chunks. Anything but text is dropped before it can end the reasoning.
void Mapper::text_chunk(const json::Value& u, std::vector<Out>& out) {
  const auto& content = at(u, "content");
  if (at(content, "type") != "text" || !at(content, "text").is_string()) return;
  const std::string chunk = at(content, "text").get<std::string>();
  end_reasoning(out);
  const auto& mid = at(u, "messageId");
  std::optional<std::string> provider_id;
  if (mid.is_string()) provider_id = mid.get<std::string>();
  if (open_ && provider_id && open_->provider_id != provider_id) close_text(out);
  if (!open_) {
    const std::string id = run_id_ + ":m" + std::to_string(++messages_);
    out.push_back(contract::make_event(contract::MessageStarted{id, contract::Role::assistant, {}, {}, {}}));
    open_ = Text{id, {}, provider_id};
  }
  open_->text += chunk;
  out.push_back(contract::make_event(contract::MessageDelta{open_->id, open_->id + ":0", chunk}));
}

void Mapper::tool_call(const json::Value& u, std::vector<Out>& out) {
  const auto& idv = at(u, "toolCallId");
  const std::string id = str(idv);
  json::Value call = u;
  if (auto d = deferred_.find(id); d != deferred_.end()) {
    json::Value held = std::move(d->second);
    deferred_.erase(d);
    // The newer update wins key by key at the top level, and keys it lacks keep their held value.
    if (held.is_object() && u.is_object()) {
      for (auto it = u.begin(); it != u.end(); ++it) held[it.key()] = it.value();
    }
    call = std::move(held);
  }
  const std::string nm = name(call);
  const auto& raw = at(call, "rawInput");
  const auto& status = at(call, "status");
  // A call of kind "other" with neither input nor a known server would show only a vague name, so
  // it is held without an event. A finished call is started regardless, or its result would be
  // lost.
  if (at(call, "kind") == "other" && !starts_with(nm, "mcp:") && !(raw.is_object() && !raw.empty()) &&
      status != "completed" && status != "failed") {
    deferred_[id] = std::move(call);
    return;
  }
  start_tool(call, out);
}

void Mapper::start_tool(const json::Value& call, std::vector<Out>& out) {
  end_reasoning(out);
  close_text(out);
  const std::string id = str(at(call, "toolCallId"));
  const std::string nm = name(call);
  const std::string mid = run_id_ + ":tool:" + id;
  out.push_back(contract::make_event(contract::MessageStarted{mid, contract::Role::assistant, {}, {}, {}}));
  out.push_back(contract::make_event(contract::ToolStarted{id, mid, nm, std::nullopt}));
  // Stored before apply runs, because apply ignores a call that is not in the table.
  tools_[id] = Tool{mid, nm, {}, json::Value::object(), false};
  apply(call, out);
}

// Emits only what changed since the last update. Once a tool is done, later updates for it are
// ignored, so it completes once.
void Mapper::apply(const json::Value& call, std::vector<Out>& out) {
  const std::string id = str(at(call, "toolCallId"));
  auto it = tools_.find(id);
  if (it == tools_.end() || it->second.done) return;
  Tool& tool = it->second;
  if (auto a = args(call); a && *a != tool.args) {
    tool.args = *a;
    out.push_back(contract::make_event(contract::ToolUpdated{id, std::nullopt, json::Ordered(*a), std::nullopt}));
  }
  const std::string text = content_text(call);
  // The content is taken as the whole output so far: "ab" followed by "abcd" emits "cd". Text that
  // does not extend the stored output emits no delta.
  if (text.size() > tool.output.size() && starts_with(text, tool.output)) {
    std::string delta = text.substr(tool.output.size());
    tool.output = text;
    out.push_back(contract::make_event(contract::ToolUpdated{id, std::nullopt, std::nullopt, std::move(delta)}));
  }
  const auto& status = at(call, "status");
  const auto& raw = at(call, "rawOutput");
  contract::ToolStatus result;
  if (status == "failed") {
    result = contract::ToolStatus::error;
  } else if (status == "completed") {
    // A completed call whose raw output says it was rejected counts as an error.
    result = at(raw, "rejected") == true ? contract::ToolStatus::error : contract::ToolStatus::ok;
  } else {
    return;
  }
  tool.done = true;
  contract::ToolCompleted c;
  c.tool_call_id = id;
  c.status = result;
  // The content text wins over the raw output, which is used only when there is none.
  c.output = text.empty() ? raw_output(raw) : std::optional<std::string>(text);
  // Uses the stored arguments, since the final update may come without the raw input that held the
  // command.
  if (tool.name == "command") c.shell = shell(tool.args, raw);
  out.push_back(contract::make_event(c));
  out.push_back(contract::make_event(contract::MessageRef{tool.message_id}));
}

// Starts the held calls so that they show up in the run. They were held without a final status, so
// they get no completion here. The two closing steps matter when nothing was held, as start_tool
// already does them.
std::vector<Out> Mapper::end() {
  std::vector<Out> out;
  auto held = std::exchange(deferred_, {});
  for (auto& [id, call] : held) start_tool(call, out);
  end_reasoning(out);
  close_text(out);
  return out;
}

}  // namespace morvalix::runner::providers::acp
