// Chat operations: what every chat-driven MCP tool shares. A chat-driven tool
// is one the agent of a user's plain project chat calls on the user's behalf;
// for it this package puts each write on an approval card and waits, records
// what was done in the chat's activity feed, turns service errors into short
// snake_case codes, scrubs secrets from everything going back to the agent or
// onto a card, diffs records, finds the chat's project, shapes the tool
// result, and decodes and patches tool arguments strictly.
//
// Plain functions over the tool call record; the code tables and the
// credential pattern are built once and only read afterwards, so every
// function may run on any request thread at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/context/context.h"
#include "common/error/error.h"
#include "common/json/json.h"
#include "common/jsonread/reader.h"
#include "server/internal/mcp/tool/tool.h"
#include "server/internal/store/team_types.h"

namespace morvalix::mcp::chatops {

// Puts the approval card before the user and waits. No error: the user
// allowed it and the tool may carry the write out now. Callers outside a
// plain project chat, without an action service or run, or whose call has
// ended get runs::ErrActionDenied at once, without a card. The detail must be
// an object holding a text "kind"; "name", when a text, joins the summary.
morvalix::Result<void> Approve(const Context& ctx, const tool::Call& call, std::string_view tool_name,
                     const json::Value& detail);

// Records the chat activity of an action the tool just carried out, given
// the action's own error (none when it succeeded). The action's error comes
// back unchanged and nothing is recorded; outside a plain project chat or
// without a recorder nothing is recorded either. The row is written even
// when the call is being cut off.
morvalix::Result<void> Record(const Context& ctx, const tool::Call& call, std::string_view kind, std::string_view ref,
                    const std::optional<Error>& action_err = std::nullopt);

// The snake_case code of an error; never empty ("store_unavailable" for
// anything unknown).
std::string Code(const Error& err);

// A scrubbed copy: members with sensitive keys dropped, every text passed
// through the secret redaction and its credential URLs replaced. Integers
// stay exact; objects come back with their members in key order.
json::Value Safe(const json::Value& v);
json::Value Safe(const json::Ordered& v);
template <class T>
  requires requires(json::Writer& w, const T& t) { write_json(w, t); }
json::Value Safe(const T& v);

// For each member of `after` that differs from `before` (an absent member
// reads as null): {"before": ..., "after": ...}. Members only in `before` are
// not reported. A value that is not an object counts as an empty object.
json::Value Changes(const json::Value& before, const json::Value& after);
template <class T>
  requires requires(json::Writer& w, const T& t) { write_json(w, t); }
json::Value Changes(const T& before, const T& after);

// The tool result of a chat operation: on error {"code": Code(err)} with the
// error flag, else the compact JSON of Safe(value). No "_meta".
tool::Result Result(const json::Value& value, const std::optional<Error>& err = std::nullopt);
tool::Result Result(const Error& err);

// The chat's own project: never the drafts project (store::ErrProjectNotFound),
// and runs::ErrProjectMissing when its folder is gone.
morvalix::Result<store::Project> Project(const Context& ctx, const tool::Call& call);

// ---- strict argument decoding ----

// An argument record takes part in Decode by providing
//   static void read(jsonread::ObjectReader& r, T& out);
// reading each member by its lower-case JSON name with a null leaving the
// field as it was; Patch also needs `void write_json(json::Writer&, const T&)`.
template <class T>
concept Arguments = requires(jsonread::ObjectReader& r, T& t) { T::read(r, t); };

// The argument object with member names folded to lower case: member names
// match without regard to letter case. Refuses (tool::ErrInvalid) text that is
// empty, null, not one object, followed by anything but blanks, or holding a
// name twice once folded.
morvalix::Result<json::Ordered> argumentObject(std::string_view raw);

// Strict: unknown members, the literal null, empty text and trailing data are
// refused with tool::ErrInvalid, as is a member of the wrong type. Required
// members, enumerations and lengths are each tool's own checks.
template <Arguments T>
morvalix::Result<T> Decode(std::string_view raw) {
  auto obj = argumentObject(raw);
  if (!obj) return std::unexpected(obj.error());
  jsonread::ObjectReader r(*obj, "arguments", jsonread::Unknown::refuse);
  T out{};
  T::read(r, out);
  if (auto done = r.finish(); !done) return std::unexpected(Error(tool::ErrInvalid).wrap(done.error().message()));
  return out;
}

// The old record with the members the change names replaced. The change is
// one non-empty object (names folded like Decode's); the merged record must
// decode strictly, so a member the record does not have or of the wrong type
// is tool::ErrInvalid.
morvalix::Result<json::Ordered> patchObject(std::string_view old_json, std::string_view change);
template <Arguments T>
  requires requires(json::Writer& w, const T& t) { write_json(w, t); }
morvalix::Result<T> Patch(const T& old, std::string_view change) {
  json::Writer w;
  write_json(w, old);
  auto merged = patchObject(w.str(), change);
  if (!merged) return std::unexpected(merged.error());
  return Decode<T>(json::encode(*merged));
}

// ---- template bodies ----

namespace detail {
// The value's JSON read back with integers kept apart from floats; null
// when the text does not read.
json::Value generic(std::string_view encoded);
}  // namespace detail

template <class T>
  requires requires(json::Writer& w, const T& t) { write_json(w, t); }
json::Value Safe(const T& v) {
  json::Writer w;
  write_json(w, v);
  return Safe(detail::generic(w.str()));
}

template <class T>
  requires requires(json::Writer& w, const T& t) { write_json(w, t); }
json::Value Changes(const T& before, const T& after) {
  json::Writer b, a;
  write_json(b, before);
  write_json(a, after);
  return Changes(detail::generic(b.str()), detail::generic(a.str()));
}

}  // namespace morvalix::mcp::chatops
