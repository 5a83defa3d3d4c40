/*
 * Streams a tab owner into a JSON writer in a fixed member order, so equal owners encode to the
 * same text; encode_owner runs it on a fresh writer for callers that want a string.
 */
#include "server/internal/runs/browseractor/browseractor.h"

namespace morvalix::runs::browseractor {

void write_json(json::Writer& w, const BrowserOwner& o) {
  w.begin_object();
  w.member("kind", o.Kind);
  auto opt = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) w.member(key, v);
  };
  opt("thread_id", o.ThreadID);
  opt("plan_id", o.PlanID);
  opt("task_id", o.TaskID);
  opt("worker_id", o.WorkerID);
  opt("run_id", o.RunID);
  opt("label", o.Label);
  w.end_object();
}

std::string encode_owner(const BrowserOwner& o) {
  json::Writer w;
  write_json(w, o);
  return w.take();
}

}  // namespace morvalix::runs::browseractor
