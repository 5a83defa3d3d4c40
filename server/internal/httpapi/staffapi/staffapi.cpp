#include "server/internal/httpapi/staffapi/staffapi.h"

#include <utility>

#include "common/jsonread/reader.h"
#include "server/internal/httpapi/staffapi/reply.h"
#include "server/internal/staff/errors.h"
#include "server/internal/staff/input.h"
#include "server/internal/store/staffstore/store.h"

namespace morvalix::httpapi::staffapi {

namespace {

struct Row {
  const Sentinel* err;
  int status;
  std::string_view code;
};

// The first row an error matches wins.
const Row kRows[] = {
    {&staff::ErrInvalid, 400, "invalid_request"},
    {&store::staffstore::ErrNotFound, 404, "staff_not_found"},
    {&staff::ErrBusy, 409, "staff_busy"},
    {&store::staffstore::ErrTemplateExists, 409, "staff_template_exists"},
    {&staff::ErrSecretUnavailable, 500, "staff_secret_unavailable"},
};

struct PreviewBody {
  staff::schedule::Schedule schedule = staff::noSchedule();
  std::string routine_id;
  std::string agent_id;
};

Result<void> read_body(const json::Ordered& v, PreviewBody& body) {
  jsonread::ObjectReader r(v, "schedule preview", jsonread::Unknown::ignore);
  if (auto s = r.record("schedule", staff::ReadSchedule)) body.schedule = std::move(*s);
  body.routine_id = r.get_or<std::string>("routine_id", "", jsonread::Null::absent);
  body.agent_id = r.get_or<std::string>("agent_id", "", jsonread::Null::absent);
  return r.finish();
}

// The preview's answer; an empty list stays [].
struct NextTimes {
  std::vector<timefmt::Time> next;
};

void write_json(json::Writer& w, const NextTimes& n) {
  w.begin_object().key("next").begin_array();
  for (auto t : n.next) w.string(timefmt::rfc3339_nano(t));
  w.end_array().end_object();
}

}  // namespace

void fail(http::ResponseWriter& w, const Error& err) {
  for (const Row& row : kRows) {
    if (err.is(*row.err)) return reply::Code(w, row.status, row.code);
  }
  reply::RunError(w, err);
}

void done(http::ResponseWriter& w, const Result<void>& r) {
  if (!r) return fail(w, r.error());
  w.write_header(204);
}

void Routes(http::Mux& mux, std::shared_ptr<Service> service) {
  mux.handle("POST /v1/staff/schedule/preview", [service](http::ResponseWriter& w, http::Request& r) {
    PreviewBody body;
    if (!decode(w, r, body)) return;
    // The preview spreads by the routine's offset, or by the agent's while
    // the routine is still unsaved; neither id is looked up.
    const std::string& id = !body.routine_id.empty() ? body.routine_id : body.agent_id;
    auto next = service->PreviewSchedule(id, kPreviewCount, body.schedule);
    if (!next) return fail(w, next.error());
    reply::JSON(w, 200, NextTimes{std::move(*next)});
  });
}

}  // namespace morvalix::httpapi::staffapi
