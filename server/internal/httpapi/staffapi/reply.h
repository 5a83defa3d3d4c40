// The reply functions every staff handler answers through: one body reader
// and one error table, so each route refuses and fails alike. Stateless.
#pragma once

#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/httpapi/reply/reply.h"

namespace morvalix::httpapi::staffapi {

// Answers the error: staff and staff-store sentinels first, in the order
// invalid (400 invalid_request), not found (404 staff_not_found), busy (409
// staff_busy), template exists (409 staff_template_exists), secret
// unavailable (500 staff_secret_unavailable), integration not connected (409
// integration_not_connected), Telegram unreachable (502 telegram_unreachable),
// Telegram's refusal (409 {"code":"telegram_rejected","detail":...}); anything
// else as the run errors map.
void fail(http::ResponseWriter& w, const Error& err);

// 204 with no body, or fail.
void done(http::ResponseWriter& w, const Result<void>& r);

// The value as JSON with the status (the record's write_json), or fail.
template <class T>
void result(http::ResponseWriter& w, int status, const Result<T>& r) {
  if (!r) return fail(w, r.error());
  reply::JSON(w, status, *r);
}

// A list as a JSON array; an empty one is [].
template <class T>
struct List {
  const std::vector<T>& items;
};

template <class T>
void write_json(json::Writer& jw, const List<T>& list) {
  jw.begin_array();
  for (const auto& item : list.items) write_json(jw, item);
  jw.end_array();
}

// The list with 200, or fail.
template <class T>
void list(http::ResponseWriter& w, const Result<std::vector<T>>& r) {
  if (!r) return fail(w, r.error());
  reply::JSON(w, 200, List<T>{*r});
}

// Decodes the body (one JSON value of at most 1 MiB; unknown members are
// ignored) into target through `Result<void> read_body(const json::Ordered&, T&)`.
// On any failure answers 400 invalid_request and returns false: the handler
// stops there.
template <class T>
bool decode(http::ResponseWriter& w, const http::Request& r, T& target) {
  auto v = reply::Decode(w, r);
  if (v && read_body(json::Ordered(*v), target)) return true;
  reply::Code(w, 400, "invalid_request");
  return false;
}

}  // namespace morvalix::httpapi::staffapi
