/*
 * Turns one host request into a call on a guest and gives back its result or its error. The
 * request is checked first; then an open makes a guest, while the other actions must find theirs
 * in the registry before their params are decoded, so an unknown guest wins over bad params. One
 * table-driven reader settles presence and type for all three decoders, which is why they read the
 * values without further checks.
 */
#include <optional>
#include <vector>

#include "apps/desktop/src/native_browser/link/link.h"
#include "common/jsonread/parse.h"

namespace morvalix::desktop::native_browser::link {

namespace {

enum class Kind { boolean, string, any };

// A member's place in its record is also its index in the array form, so the order is part of the
// wire format.
struct Member {
  std::string_view name;
  Kind kind;
  bool required;
};

bool fits(const json::Ordered& v, Kind k) {
  switch (k) {
    case Kind::boolean:
      return v.is_boolean();
    case Kind::string:
      return v.is_string();
    case Kind::any:
      return true;
  }
  return false;
}

// The record's values in member order, absent ones left empty; nothing when
// the params are not exactly that record.
std::optional<std::vector<std::optional<json::Ordered>>> members(std::string_view params,
                                                                 const std::vector<Member>& record) {
  if (params.empty()) return std::nullopt;
  auto v = jsonread::parse(params);
  if (!v) return std::nullopt;
  std::vector<std::optional<json::Ordered>> out(record.size());
  if (v->is_array()) {
    std::size_t required = 0;
    // Optional members sit at the end of a record, so an array may be short there: cdp has two
    // required of three and takes 2 or 3 elements.
    for (const auto& m : record) required += m.required;
    if (v->size() < required || v->size() > record.size()) return std::nullopt;
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (!fits((*v)[i], record[i].kind)) return std::nullopt;
      out[i] = (*v)[i];
    }
    return out;
  }
  if (!v->is_object()) return std::nullopt;
  for (auto it = v->begin(); it != v->end(); ++it) {
    std::size_t i = 0;
    while (i < record.size() && record[i].name != it.key()) ++i;
    // The bound is tested first, so an unknown key never indexes past the record. A null does not
    // stand for an absent string: it fails the type check.
    if (i == record.size() || !fits(it.value(), record[i].kind)) return std::nullopt;
    out[i] = it.value();
  }
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (record[i].required && !out[i]) return std::nullopt;
  }
  return out;
}

// Changes from the ordered JSON type to the plain one by way of text.
json::Value plain(const json::Ordered& v) { return json::Value::parse(v.dump()); }

}  // namespace

Result<Prepare> decode_prepare(std::string_view params) {
  auto m =
      members(params, {{"user", Kind::boolean, true}, {"run_id", Kind::string, true}, {"action", Kind::string, true}});
  if (!m) return fail(Error(ErrInvalidRequest));
  // The indexes follow the record given above; change both together.
  return Prepare{(*m)[0]->get<bool>(), (*m)[1]->get<std::string>(), (*m)[2]->get<std::string>()};
}

Result<Control> decode_control(std::string_view params) {
  auto m = members(params, {{"action", Kind::string, true}});
  if (!m) return fail(Error(ErrInvalidRequest));
  return Control{(*m)[0]->get<std::string>()};
}

Result<Cdp> decode_cdp(std::string_view params) {
  auto m = members(params,
                   {{"method", Kind::string, true}, {"params", Kind::any, true}, {"admission", Kind::string, false}});
  if (!m) return fail(Error(ErrInvalidRequest));
  return Cdp{(*m)[0]->get<std::string>(), plain(*(*m)[1]), (*m)[2] ? (*m)[2]->get<std::string>() : std::string()};
}

Result<json::Value> dispatch(const Context& ctx, const nativehost::Request& request, const Deps& deps,
                             const Peer& peer) {
  if (!request.valid()) return fail(Error(ErrInvalidRequest));
  // Comes before the lookup, since the guest to be opened is not registered yet.
  if (request.action == nativehost::kActionOpen) {
    if (!deps.engine || !deps.views) return fail(Error(ErrCreateFailed));
    return open(ctx, *deps.engine, deps.views, deps.registry, peer, request.guest_id, request.project_id);
  }
  auto guest = deps.registry.get(request.guest_id);
  if (!guest) return fail(guest.error());
  if (request.action == nativehost::kActionClose) {
    deps.registry.close(request.guest_id);
    return json::Value::object();
  }
  if (request.action == nativehost::kActionPrepare) {
    auto p = decode_prepare(request.params);
    if (!p) return fail(p.error());
    if (!p->user && p->run_id.empty()) return fail(Error(ErrInvalidRequest));
    // The limits are inclusive: a run_id of 512 bytes passes, 513 do not.
    if (p->run_id.size() > kMaxRunId || p->action.size() > kMaxAction) return fail(Error(ErrInvalidRequest));
    if (!deps.actions.prepare) return fail(Error(ErrInvalidRequest));
    // Derived from ctx, so the caller's own cancellation still ends the prepare early.
    const Context bounded = ctx.with_timeout(kPrepareLimit);
    auto r = deps.actions.prepare(bounded, *guest, *p);
    // The bound passed first (not the caller's end): the page never settled.
    if (!r && bounded.done() && !ctx.done()) return fail(Error(ErrNotReady));
    return r;
  }
  if (request.action == nativehost::kActionControl) {
    auto c = decode_control(request.params);
    if (!c) return fail(c.error());
    if (!deps.actions.control) return fail(Error(ErrInvalidRequest));
    return deps.actions.control(ctx, *guest, *c);
  }
  if (request.action == nativehost::kActionCDP) {
    auto c = decode_cdp(request.params);
    if (!c) return fail(c.error());
    if (!deps.actions.cdp) return fail(Error(ErrInvalidRequest));
    return deps.actions.cdp(ctx, *guest, *c);
  }
  return fail(Error(ErrInvalidRequest));
}

}  // namespace morvalix::desktop::native_browser::link
