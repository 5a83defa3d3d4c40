#include "server/internal/store/thread_types.h"

#include "common/contract/envelope.h"

namespace morvalix::store {

void write_json(json::Writer& w, const Thread& t) {
  w.begin_object();
  w.member("kind", t.kind);
  w.key("source_thread_id");
  if (t.source_thread_id) w.string(*t.source_thread_id);
  else w.null();
  w.key("agent_threads").begin_array();
  for (const auto& a : t.agent_threads) w.begin_object().member("id", a.id).member("title", a.title).end_object();
  w.end_array();
  w.member("id", t.id).member("project_id", t.project_id).member("provider", t.provider);
  w.member("model", t.model).member("effort", t.effort).member("access", t.access).member("title", t.title);
  w.key("archived_at");
  if (t.archived_at) w.string(contract::server_time(*t.archived_at));
  else w.null();
  w.member("seen_cursor", t.seen_cursor);
  w.key("queue");
  if (t.queue && !t.queue->text.empty()) w.raw(t.queue->text);
  else w.null();
  w.member("created_at", contract::server_time(t.created_at));
  w.member("updated_at", contract::server_time(t.updated_at));
  w.end_object();
}

void write_json(json::Writer& w, const RunText& t) {
  w.begin_object();
  w.member("run_id", t.run_id).member("thread_id", t.thread_id);
  w.member("user_text", t.user).member("assistant_text", t.assistant);
  w.member("created_at", contract::server_time(t.created_at));
  w.end_object();
}

void write_json(json::Writer& w, const HistoryHit& h) {
  w.begin_object();
  w.member("run_id", h.run_id).member("thread_id", h.thread_id).member("title", h.title);
  w.member("snippet", h.snippet).member("created_at", contract::server_time(h.created_at));
  w.end_object();
}

void write_json(json::Writer& w, const OperationHistory& h) {
  w.begin_object();
  w.member("id", h.id).member("kind", h.kind).member("source_id", h.source_id);
  if (!h.thread_id.empty()) w.member("thread_id", h.thread_id);
  if (!h.plan_id.empty()) w.member("plan_id", h.plan_id);
  w.member("title", h.title);
  if (!h.user.empty()) w.member("user_text", h.user);
  if (!h.assistant.empty()) w.member("assistant_text", h.assistant);
  w.member("outcome", h.outcome);
  if (h.withdrawn) w.member("withdrawn", true);
  w.member("created_at", contract::server_time(h.created_at));
  w.end_object();
}

}  // namespace morvalix::store
