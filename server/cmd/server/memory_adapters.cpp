/*
 * Translates between the run registry's and the plan service's memory types and those of the
 * memory builder. A query is copied field by field into the builder's form, the builder does the
 * work, and its block is turned back into the registry's form with the manifest in its wire shape.
 * Errors from the builder are passed on unchanged.
 */
#include "server/cmd/server/memory_adapters.h"

namespace morvalix::server {

runs::MemoryContext runsMemory(memory::Context built) {
  runs::MemoryContext out;
  // The records may be absent; the list then stays empty.
  if (built.Records) {
    for (const auto& [id, at] : *built.Records) out.records.push_back({id, at});
  }
  out.text = std::move(built.Text);
  out.manifest = memory::Wire(built.manifest);
  return out;
}

Result<runs::MemoryContext> RunsMemory::Context(const morvalix::Context& ctx, const runs::MemoryQuery& q) {
  memory::Query query;
  query.Session = {q.session.thread_id, q.session.provider, q.session.session_id};
  query.ProjectID = q.project_id;
  query.Text = q.text;
  query.HistoryRefs = q.history_refs;
  query.Paths = q.attachment_paths;
  auto built = b_.Context(ctx, query);
  if (!built) return fail(built.error());
  return runsMemory(std::move(*built));
}

Result<void> RunsMemory::Sent(const morvalix::Context& ctx, const runs::MemorySessionKey& key,
                              const runs::MemorySent& sent) {
  memory::MemorySent record;
  for (const auto& [label, ref] : sent.manifest.labels) {
    // Filled by position, so the order must match the fields of the builder's label type.
    record.Labels[label] = {ref.id, ref.revision, ref.kind, ref.date, ref.source};
  }
  record.RunID = sent.run_id;
  // The list becomes a map by id, so a repeated id keeps the last time given.
  for (const auto& r : sent.records) record.Records[r.id] = r.shown_at;
  return b_.Sent(ctx, {key.thread_id, key.provider, key.session_id}, record);
}

Result<runs::MemoryContext> RoleMemory::RoleContext(const morvalix::Context& ctx, const plans::RoleQuery& q) {
  memory::RoleQuery query;
  query.ProjectID = q.ProjectID;
  query.PlanID = q.PlanID;
  query.Role = q.Role;
  query.TaskText = q.TaskText;
  query.Acceptance = q.Acceptance;
  query.Budget = q.Budget;
  query.Paths = q.Paths;
  auto built = b_.RoleContext(ctx, query);
  if (!built) return fail(built.error());
  runs::MemoryContext out;
  // The text is moved out while the manifest is still read from the same object; the two are
  // separate members, so the order does not matter.
  out.text = std::move(built->Text);
  out.manifest = memory::Wire(built->manifest);
  return out;
}

}  // namespace morvalix::server
