/*
 * Turns feed values into JSON by nesting: the list writer calls the item writer for each item,
 * which calls the progress writer when progress is set. Members go out in the order of the calls
 * here, so reordering the calls changes the bytes.
 */
#include "server/internal/activity/model/model.h"

namespace morvalix::activity::model {

void write_json(json::Writer& w, const Progress& p) {
  w.begin_object();
  w.key("done").integer(p.Done);
  w.key("total").integer(p.Total);
  w.end_object();
}

void write_json(json::Writer& w, const Item& it) {
  w.begin_object();
  w.member("kind", it.Kind);
  w.member("ref", it.Ref);
  w.member("title", it.Title);
  w.member("status", it.Status);
  w.key("detail");
  // A null or other non-object detail goes out as {}, so the member is an object in every item.
  if (it.Detail.is_object()) {
    w.value(it.Detail);
  } else {
    w.begin_object().end_object();
  }
  w.key("progress");
  if (it.Progress) {
    write_json(w, *it.Progress);
  } else {
    w.null();
  }
  w.member("thread_id", it.ThreadID);
  w.member("started_at", timefmt::rfc3339_nano(it.StartedAt));
  w.member("updated_at", timefmt::rfc3339_nano(it.UpdatedAt));
  w.end_object();
}

void write_json(json::Writer& w, const List& l) {
  w.begin_object();
  w.key("items").begin_array();
  for (const auto& it : l.Items) write_json(w, it);
  w.end_array();
  w.key("project_count").integer(l.ProjectCount);
  w.end_object();
}

}  // namespace morvalix::activity::model
