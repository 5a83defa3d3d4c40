#include "server/internal/store/memory_types.h"

#include "common/contract/envelope.h"
#include "server/internal/memory/safety/safety.h"
#include "server/internal/store/json_members.h"

namespace morvalix::store {
using members::opt_text;
using members::opt_time;

memory::safety::MemoryCandidate safety_view(const MemoryCandidate& c) {
  memory::safety::MemoryCandidate s;
  s.Kind = c.Kind;
  s.Text = c.Text;
  s.Status = c.Status;
  s.Origin = c.Origin;
  s.StatedBy = c.StatedBy;
  s.SourceKind = c.SourceKind;
  s.SourceRole = c.SourceRole;
  s.SourcePlanID = c.SourcePlanID;
  s.FileState = c.FileState;
  s.CreatedAt = c.CreatedAt;
  s.UpdatedAt = c.UpdatedAt;
  s.LastUsedAt = c.LastUsedAt;
  s.ReviewedAt = c.ReviewedAt;
  return s;
}

void write_json(json::Writer& w, const Memory& m) {
  w.begin_object();
  if (m.Consolidation && !m.Consolidation->text.empty()) w.key("consolidation").raw(m.Consolidation->text);
  if (!m.SearchKeys.empty()) w.member("search_keys", m.SearchKeys);
  if (!m.Subject.empty()) w.member("subject", m.Subject);
  opt_time(w, "reviewed_at", m.ReviewedAt);
  w.member("review_reason", m.ReviewReason);
  if (!m.SourceKind.empty()) w.member("source_kind", m.SourceKind);
  w.member("id", m.ID).member("scope", m.Scope);
  opt_text(w, "project_id", m.ProjectID);
  w.member("kind", m.Kind).member("text", m.Text).member("status", m.Status).member("pinned", m.Pinned);
  opt_text(w, "source_thread_id", m.SourceThreadID);
  opt_text(w, "source_run_id", m.SourceRunID);
  w.member("created_at", contract::server_time(m.CreatedAt));
  w.member("updated_at", contract::server_time(m.UpdatedAt));
  w.member("used_count", m.UsedCount);
  opt_text(w, "superseded_by", m.SupersededBy);
  opt_time(w, "last_used_at", m.LastUsedAt);
  w.member("revision", m.Revision);
  opt_text(w, "quote", m.Quote);
  opt_text(w, "stated_by", m.StatedBy);
  w.member("origin", m.Origin);
  opt_text(w, "previous_status", m.PreviousStatus);
  w.member("uses_7d", m.Uses7d).member("uses_total", m.UsesTotal);
  w.key("role_uses").begin_object();
  for (const auto& [role, n] : m.RoleUses) w.member(role, n);
  w.end_object();
  w.member("reinforced_count", m.ReinforcedCount);
  opt_time(w, "last_seen_at", m.LastSeenAt);
  w.member("shown_total", m.ShownTotal);
  if (m.StaffAgentID) w.member("staff_agent_id", *m.StaffAgentID);
  w.end_object();
}

void write_json(json::Writer& w, const MemoryRevision& r) {
  w.begin_object();
  w.member("revision", r.Revision).member("text", r.Text).member("kind", r.Kind).member("status", r.Status);
  w.member("changed_at", contract::server_time(r.ChangedAt));
  w.end_object();
}

void write_json(json::Writer& w, const MemoryHistory& h) {
  w.begin_object();
  w.key("revisions").begin_array();
  for (const auto& r : h.Revisions) write_json(w, r);
  w.end_array();
  w.key("current");
  write_json(w, h.Current);
  w.end_object();
}

void write_json(json::Writer& w, const MemorySettings& s) {
  w.begin_object();
  w.member("auto", s.auto_).member("budget_chars", s.budget_chars);
  w.member("suggest_provider", s.suggest_provider).member("suggest_model", s.suggest_model);
  w.end_object();
}

}  // namespace morvalix::store
