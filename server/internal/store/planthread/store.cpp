/*
 * Keeps the messages of a plan's thread and the two automation overrides in SQL. Reads and inserts
 * share one column list and one row scanner, so both give the same PlanMessage. Creating and
 * routing both go through insert_message, which runs on a transaction they open; an error returned
 * from their callback undoes everything written in it. Saving and patching are single UPDATE
 * statements that report ErrPlanNotFound when no row matches.
 */
#include "server/internal/store/planthread/store.h"

#include <map>
#include <string_view>

#include "common/contract/payloads.h"
#include "common/json/json.h"
#include "common/jsonread/parse.h"
#include "server/internal/store/planfiles/planfiles.h"

namespace morvalix::store::planthread {
namespace {

// scan_message reads these by position, so the order here and the order of its Scan arguments must
// change together.
constexpr std::string_view kMessageColumns =
    "id, plan_id, to_target, text, created_at, status, delivered_run_id, delivered_at, route, attachments";



// A route without text is stored as NULL: the column only holds valid JSON.
std::optional<RawJSON> route_arg(const std::optional<RawJSON>& route) {
  // A JSON null route is not empty: its text is "null", and it is passed on as it stands.
  if (!route || route->text.empty()) return std::nullopt;
  return route;
}

// Reads one row of kMessageColumns.
Result<PlanMessage> scan_message(db::Rows& rows) {
  PlanMessage m;
  std::string attachments;
  auto r = rows.Scan(m.id, m.plan_id, m.to, m.text, m.created_at, m.status, m.delivered_run_id, m.delivered_at,
                     m.route, attachments);
  if (!r) return fail(r.error());
  // An undecodable list fails the row instead of yielding a message without attachments; the id in
  // the error tells which row it was.
  auto list = contract::decode_attachment_refs(attachments);
  if (!list) return fail(list.error().wrap("plan message " + std::to_string(m.id) + " attachments"));
  m.attachments = std::move(*list);
  return m;
}

// The source's route with "message_id" set to the routed copy's id. Members
// come out sorted by key; their values keep their written form, so numbers
// of the work engine's route pass through untouched. A JSON null route
// counts as an empty object: the route only ever gains keys from routing.
Result<RawJSON> with_message_id(const std::optional<RawJSON>& route, std::int64_t message_id) {
  // route_arg stores these same two cases as NULL, so a source without a route can be handed on
  // only when no copy is created.
  if (!route || route->text.empty()) return fail(Error("decode route: unexpected end of JSON input"));
  // This parse only checks the syntax and the outer type. The members are taken from the text
  // below, because parsed numbers could lose their written form.
  auto parsed = jsonread::parse(route->text, {.duplicates = jsonread::Duplicates::last_wins});
  if (!parsed) return fail(parsed.error().wrap("decode route"));
  std::map<std::string, std::string> members;
  if (!parsed->is_null()) {
    if (!parsed->is_object()) {
      return fail(Error(std::string("decode route: cannot use ") + parsed->type_name() + " as an object"));
    }
    auto raw = jsonread::object_members(route->text);
    if (!raw) return fail(raw.error().wrap("decode route"));
    for (auto& m : *raw) {
      auto value = jsonread::compact(m.value);
      if (!value) return fail(value.error().wrap("decode route"));
      members[m.key] = std::move(*value);  // a repeated key: the last one wins
    }
  }
  // Set after the loop so that it replaces an older value: {"zeta": 1.50, "message_id": 0} with id
  // 7 becomes {"message_id":7,"zeta":1.50}.
  members["message_id"] = std::to_string(message_id);
  json::Writer w;
  w.begin_object();
  for (const auto& [key, value] : members) w.key(key).raw(value);
  w.end_object();
  return RawJSON{w.take()};
}

std::vector<std::string> attachment_ids(const std::vector<contract::AttachmentRef>& list) {
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const auto& a : list) ids.push_back(a.id);
  return ids;
}

// Links the message's attachments to its plan and inserts it, on the
// caller's write; returns the row as stored.
Result<PlanMessage> insert_message(const Context& ctx, db::Tx& tx, const PlanMessage& m) {
  // Linking comes before the insert, so a message with attachments for an unknown plan fails with
  // the linking error and not with the constraint error.
  if (auto b = planfiles::Bind(ctx, tx, m.plan_id, attachment_ids(m.attachments)); !b) return fail(b.error());
  const std::string sql =
      "INSERT INTO plan_messages(plan_id, to_target, text, status, route, attachments) "
      "VALUES ($1, $2, $3, $4, $5, $6) RETURNING " +
      std::string(kMessageColumns);
  // The message's own id, creation time and delivery fields are not inserted; RETURNING supplies
  // what the row really holds.
  return db::CollectExactlyOneRow(
      tx.Query(ctx, sql,
               {m.plan_id, m.to, m.text, m.status, route_arg(m.route), contract::encode_attachment_refs(m.attachments)}),
      scan_message);
}

}  // namespace

Result<Loaded> Load(const Context& ctx, db::Querier& q, const std::string& plan_id) {
  Loaded out;
  // An unknown plan simply has no messages here; the query below is what reports it as missing.
  auto messages = db::CollectRows(
      q.Query(ctx, "SELECT " + std::string(kMessageColumns) + " FROM plan_messages WHERE plan_id = $1 ORDER BY id",
              {plan_id}),
      scan_message);
  if (!messages) return fail(messages.error());
  out.messages = std::move(*messages);

  auto& a = out.automation;
  // With the project at 1, a plan value of NULL gives effective 1, inherited true and no override;
  // a plan value of 0 gives 0, false and 0. The override is read as well because the effective
  // value alone cannot show where it came from.
  auto r = q.QueryRow(ctx,
                      "SELECT coalesce(p.auto_relay, pr.auto_relay), coalesce(p.auto_approve, pr.auto_approve), "
                      "p.auto_relay IS NULL, p.auto_approve IS NULL, p.auto_relay, p.auto_approve "
                      "FROM agent_plans p JOIN projects pr ON pr.id = p.project_id WHERE p.id = $1",
                      {plan_id})
               .Scan(a.auto_relay, a.auto_approve, a.auto_relay_inherited, a.auto_approve_inherited,
                     a.auto_relay_override, a.auto_approve_override);
  if (!r) return fail(r.error());
  return out;
}

Result<void> Store::PatchAutomation(const Context& ctx, const std::string& plan_id, const AutomationPatch& patch) {
  // Both values are decoded before any SQL runs, so one bad value also stops the good one.
  auto [values, err] = patch.Values();
  if (err) return fail(*err);
  // $2 and $4 say whether the patch carries a value, because NULL in $3 or $5 means "clear the
  // override" and cannot also mean "leave it alone".
  return db_.Exec1(ctx, ErrPlanNotFound,
                   "UPDATE agent_plans SET "
                   "auto_relay = CASE WHEN $2 THEN $3 ELSE auto_relay END, "
                   "auto_approve = CASE WHEN $4 THEN $5 ELSE auto_approve END, "
                   "updated_at = now() WHERE id = $1",
                   {plan_id, patch.auto_relay.has_value(), values.auto_relay, patch.auto_approve.has_value(),
                    values.auto_approve});
}

Result<PlanMessage> Store::CreatePlanMessage(const Context& ctx, const PlanMessage& message) {
  PlanMessage stored;
  // The row is handed out only once the write has succeeded, so no caller gets an id that was
  // rolled back.
  auto w = db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    auto m = insert_message(wctx, tx, message);
    if (!m) return fail(m.error());
    stored = std::move(*m);
    return {};
  });
  if (!w) return fail(w.error());
  return stored;
}

Result<void> Store::SavePlanMessage(const Context& ctx, const PlanMessage& message) {
  // The four columns are overwritten, not merged: a message passed without its route clears the
  // stored one.
  return db_.Exec1(ctx, ErrPlanNotFound,
                   "UPDATE plan_messages SET status = $3, delivered_run_id = $4, delivered_at = $5, route = $6 "
                   "WHERE plan_id = $1 AND id = $2",
                   {message.plan_id, message.id, message.status, message.delivered_run_id, message.delivered_at,
                    route_arg(message.route)});
}

Result<std::vector<PlanMessage>> Store::RoutePlanMessage(const Context& ctx, const std::optional<PlanMessage>& created,
                                                         const PlanMessage& source) {
  std::vector<PlanMessage> out;
  auto w = db_.Write(ctx, [&](const Context& wctx, db::Tx& tx) -> Result<void> {
    // A second run of the callback would otherwise append to the rows of the first.
    out.clear();
    // Only the status and route of this copy reach the database; its other fields go back as the
    // caller passed them.
    PlanMessage routed = source;
    routed.status = std::string(kMessageRouted);
    if (created) {
      PlanMessage copy = *created;
      // Any route the caller set on the new message is replaced.
      copy.route = RawJSON{"{\"source_message_id\":" + std::to_string(source.id) + "}"};
      // The insert has to come first because the source's route needs the new id. A bad source
      // route is therefore found only after the insert, and the transaction takes the new row
      // back.
      auto stored = insert_message(wctx, tx, copy);
      if (!stored) return fail(stored.error());
      auto route = with_message_id(source.route, stored->id);
      if (!route) return fail(route.error());
      routed.route = std::move(*route);
      out.push_back(std::move(*stored));
    }
    // A source that is not stored must not leave a routed copy behind that
    // points at nothing.
    auto tag = tx.Exec(wctx, "UPDATE plan_messages SET status = $3, route = $4 WHERE plan_id = $1 AND id = $2",
                       {routed.plan_id, routed.id, routed.status, route_arg(routed.route)});
    if (!tag) return fail(tag.error());
    if (tag->RowsAffected() == 0) return fail(ErrPlanNotFound);
    out.push_back(std::move(routed));
    return {};
  });
  if (!w) return fail(w.error());
  return out;
}

}  // namespace morvalix::store::planthread
