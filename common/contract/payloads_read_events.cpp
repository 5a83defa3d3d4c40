// The readers of the events a run streams; the other readers are in
// payloads_read.cpp.
#include "common/contract/payloads.h"

#include <initializer_list>
#include <optional>
#include <utility>

#include "common/contract/payload_shapes.h"
#include "common/contract/wire.h"

namespace morvalix::contract {

namespace {

// Fills a plain member only when opt yields a value, so a missing or null key leaves the default
// already in the record, such as cumulative staying false.
template <class T>
void get(jsonread::ObjectReader& r, std::string_view key, T& out) {
  if (auto v = r.opt<T>(key)) out = std::move(*v);
}

// Chosen over the plain form for optional members because it is the more specialised template.
// Here the result is assigned even when empty, so absence ends up as nullopt.
template <class T>
void get(jsonread::ObjectReader& r, std::string_view key, std::optional<T>& out) {
  out = r.opt<T>(key);
}

using wire::read_payload;

}  // namespace

Result<RunStarted> read_run_started(std::string_view payload) {
  return shape::read_text<RunStarted>(payload, "run.started");
}

Result<MessageStarted> read_message_started(std::string_view payload) {
  return shape::read_text<MessageStarted>(payload, "message.started");
}

Result<MessageDelta> read_message_delta(std::string_view payload) {
  return shape::read_text<MessageDelta>(payload, "message.delta");
}

Result<MessageSnapshot> read_message_snapshot(std::string_view payload) {
  return shape::read_text<MessageSnapshot>(payload, "message.snapshot");
}

// The record holds only an id and names no event, so the label message.completed has to be
// supplied here for the error text.
Result<MessageRef> read_message_ref(std::string_view payload) {
  return shape::read_text<MessageRef>(payload, "message.completed");
}

Result<ToolStarted> read_tool_started(std::string_view payload) {
  return shape::read_text<ToolStarted>(payload, "tool.started");
}

Result<ToolUpdated> read_tool_updated(std::string_view payload) {
  return shape::read_text<ToolUpdated>(payload, "tool.updated");
}

Result<ToolCompleted> read_tool_completed(std::string_view payload) {
  return shape::read_text<ToolCompleted>(payload, "tool.completed");
}

// Goes through read_whole instead of read_text because the prefix depends on the kind of error.
// {"supported":"yes"} gives "permission.required: supported: want boolean, got string", while a
// text cut short gives "read permission.required: unexpected end of JSON input".
Result<PermissionRequired> read_permission_required(std::string_view payload) {
  // A wrong value is told under the record's bare name, as its consumers
  // have always seen it; text that is not JSON under "read".
  auto p = shape::read_whole<PermissionRequired>(payload);
  if (!p) {
    const bool syntax = p.error().is(jsonread::ErrSyntax);
    return fail(p.error().wrap(syntax ? "read permission.required" : "permission.required"));
  }
  return p;
}

Result<PermissionResolved> read_permission_resolved(std::string_view payload) {
  return shape::read_text<PermissionResolved>(payload, "permission.resolved");
}

Result<InputRequired> read_input_required(std::string_view payload) {
  return shape::read_text<InputRequired>(payload, "input.required");
}

Result<Reasoning> read_reasoning(std::string_view payload) {
  return shape::read_text<Reasoning>(payload, "reasoning.updated");
}

// Read by hand instead of through a shape because the shape reader refuses a negative unsigned
// count, as read_reasoning does with -1.
Result<Usage> read_usage(std::string_view payload) {
  return read_payload<Usage>(payload, "usage.updated", [](jsonread::ObjectReader& r, Usage& u) {
    get(r, "cost_usd", u.cost_usd);
    get(r, "cumulative", u.cumulative);
    // Counts are unsigned on the wire; a reader that meets a negative one
    // treats it as unknown rather than refusing the whole usage record.
    for (auto [k, f] : std::initializer_list<std::pair<const char*, std::optional<std::uint64_t>*>>{
             {"input_tokens", &u.input_tokens},
             {"output_tokens", &u.output_tokens},
             {"cached_input_tokens", &u.cached_input_tokens}}) {
      // Reading the count as signed lets -5 arrive as a number that the next line can drop; the
      // member then keeps its nullopt, the same result as for null or a missing key.
      auto n = r.opt<std::int64_t>(k);
      if (n && *n >= 0) *f = static_cast<std::uint64_t>(*n);
    }
  });
}

Result<Quota> read_quota(std::string_view payload) {
  return shape::read_text<Quota>(payload, "quota.updated");
}

// run.failed, run.interrupted and run.unknown share this record and the payload does not say which
// one it came from, so errors carry the neutral label "failure".
Result<Failure> read_failure(std::string_view payload) { return shape::read_text<Failure>(payload, "failure"); }

Result<Diagnostic> read_diagnostic(std::string_view payload) {
  return shape::read_text<Diagnostic>(payload, "diagnostic");
}

}  // namespace morvalix::contract
