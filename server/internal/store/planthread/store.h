// The plan thread store: the messages of a plan's thread (to the lead or to
// a worker) and the plan's two automation switches, auto-relay and
// auto-approve, which the project sets and a plan may override. The work
// engine decides what a message says and when it goes; this store creates,
// updates and routes the rows and returns what was stored.
//
// Stateless over the shared database handle: each operation is one statement
// or one write transaction on the handle's single writer, so any thread of
// the blocking pool may call it. Load runs on the query handle it is given,
// so the plan store can read a plan and its thread in one snapshot or inside
// its own write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/store/db/collect.h"
#include "server/internal/store/db/db.h"
#include "server/internal/store/errors.h"
#include "server/internal/store/plan_thread_types.h"

namespace morvalix::store::planthread {

// A plan's thread as a plan read shows it.
struct Loaded {
  // In id (creation) order; empty, never absent, for a plan without messages.
  std::vector<PlanMessage> messages;
  PlanAutomation automation;
};

// Reads the plan's messages and its effective automation on `q` (the caller's
// snapshot or write transaction). A missing plan row gives db::ErrNoRows. The
// plan's work state shows the two overrides (automation.*_override) as its
// own switches; setting them there is the plan store's part.
Result<Loaded> Load(const Context& ctx, db::Querier& q, const std::string& plan_id);

class Store {
 public:
  explicit Store(db::DB& db) : db_(db) {}

  db::DB& database() { return db_; }

  // Sets each present override (true or false) or clears it (JSON null, so
  // the project's value applies again); an absent value leaves it alone. A
  // value of another JSON type fails with the decoding errors of both values
  // joined, writing nothing. ErrPlanNotFound for an unknown plan; an empty
  // patch still touches the plan's updated_at.
  Result<void> PatchAutomation(const Context& ctx, const std::string& plan_id, const AutomationPatch& patch);

  // Inserts the message (plan id, target, text, status, route, attachments)
  // and links its attachments to the plan, in one write; returns the stored
  // row with its id and creation time. Blank or over-long text, an unknown
  // status or plan give the database's constraint error; an attachment that
  // cannot be linked gives attachments::ErrInvalid. Nothing is written on an
  // error.
  Result<PlanMessage> CreatePlanMessage(const Context& ctx, const PlanMessage& message);

  // Writes the delivery state of one message (status, delivered run and
  // time, route), matched by plan id and id; the target, text and
  // attachments never change. ErrPlanNotFound when no such message exists.
  Result<void> SavePlanMessage(const Context& ctx, const PlanMessage& message);

  // Hands `source` on, in one write: when `created` is given it is inserted
  // with the route {"source_message_id": source id}, and the source's route
  // gains "message_id" with the new id; the source becomes "routed" either
  // way. Returns the created message (when there is one), then the source as
  // routed. A source route that is absent, not JSON or not an object (a JSON
  // null counts as an empty object) fails the whole write, the created
  // message included.
  Result<std::vector<PlanMessage>> RoutePlanMessage(const Context& ctx, const std::optional<PlanMessage>& created,
                                                    const PlanMessage& source);

 private:
  db::DB& db_;
};

}  // namespace morvalix::store::planthread
