/*
 * Writes the browser records as JSON objects and builds the error for a refused field. Members
 * come out in the order of the calls; those passed through opt are left out when empty, and the
 * rest are written even when empty or false unless a condition guards them. Tab nests its owner
 * and driver by writing the key and then calling their overload, so nothing may come between the
 * two.
 */
#include "server/internal/browser/model/model.h"

#include <memory>

namespace morvalix::browser::model {

Error FieldError(std::string reason) {
  auto d = std::make_shared<BlockedField>();
  // The reason goes into the message for people and into the detail for code, which can then read
  // it without parsing text.
  d->reason = reason;
  return Error(ErrBlockedField).with_message(std::string(ErrBlockedField.text) + ": " + reason).with_detail(d);
}

namespace {

void opt(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.member(key, v);
}

}  // namespace

void write_json(json::Writer& w, const Owner& o) {
  w.begin_object();
  opt(w, "kind", o.kind);
  opt(w, "thread_id", o.thread_id);
  opt(w, "plan_id", o.plan_id);
  opt(w, "task_id", o.task_id);
  opt(w, "worker_id", o.worker_id);
  opt(w, "run_id", o.run_id);
  opt(w, "label", o.label);
  w.end_object();
}

void write_json(json::Writer& w, const Driver& d) {
  w.begin_object().member("kind", d.kind);
  // Any other kind is written alone, even if run_id or paused still hold values from earlier.
  if (d.kind == "agent") {
    w.member("run_id", d.run_id);
    opt(w, "worker_id", d.worker_id);
    w.member("paused", d.paused);
  }
  w.end_object();
}

void write_json(json::Writer& w, const Tab& t) {
  w.begin_object();
  opt(w, "native_guest", t.native_guest);
  opt(w, "test_status", t.test_status);
  w.member("id", t.id).member("project_id", t.project_id).key("owner");
  write_json(w, t.owner);
  w.member("url", t.url).member("title", t.title).member("loading", t.loading).key("driver");
  write_json(w, t.driver);
  w.member("context", t.context).key("shared_with").begin_array();
  for (const auto& s : t.shared_with) w.string(s);
  w.end_array();
  w.member("created_at", timefmt::rfc3339_nano(t.created_at)).member("crashed", t.crashed).end_object();
}

void write_json(json::Writer& w, const Intent& i) {
  w.begin_object()
      .member("current_url", i.current_url)
      .member("form_submit", i.form_submit)
      .member("download", i.download)
      .member("url", i.url)
      .end_object();
}

void write_json(json::Writer& w, const Action& a) {
  w.begin_object().member("tab_id", a.tab_id).member("project_id", a.project_id);
  opt(w, "run_id", a.run_id);
  opt(w, "thread_id", a.thread_id);
  // Present only when true, so a reader takes a missing member as false.
  if (a.ephemeral) w.member("ephemeral", true);
  w.member("action", a.action);
  opt(w, "url", a.url);
  opt(w, "error", a.error);
  w.member("at", timefmt::rfc3339_nano(a.at)).end_object();
}

}  // namespace morvalix::browser::model
