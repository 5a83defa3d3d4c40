// The one set of reply functions every handler answers through, so JSON
// answers, error codes and body limits are the same everywhere. Stateless;
// safe from any request thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/json/json.h"
#include "server/internal/httpapi/http/http.h"

namespace morvalix::httpapi::reply {

// Request bodies decoded by Decode may be at most this long.
inline constexpr std::size_t kMaxBody = 1048576;
// ... and nest at most this many arrays and objects: deeper ones fail to
// decode before any step that recurses per level sees them.
inline constexpr int kMaxBodyDepth = 512;

// Writes already-encoded JSON with Content-Type "application/json" and a
// trailing line feed.
void JSONText(http::ResponseWriter& w, int status, std::string_view encoded);

// Writes a value as JSON with HTML escaping on. Records take part by
// providing `void write_json(json::Writer&, const T&)`.
void JSON(http::ResponseWriter& w, int status, const json::Value& v);
void JSON(http::ResponseWriter& w, int status, const json::Ordered& v);
template <class T>
  requires requires(json::Writer& jw, const T& t) { write_json(jw, t); }
void JSON(http::ResponseWriter& w, int status, const T& v) {
  json::Writer jw;
  write_json(jw, v);
  JSONText(w, status, jw.str());
}

// The error reply {"code": code}.
void Code(http::ResponseWriter& w, int status, std::string_view code);

struct Mapped {
  int status;
  std::string_view code;
};

// Errors of run operations; what it does not know goes to StoreError.
Mapped MapRunError(const Error& err);
// Errors of store operations; anything unknown is 500 "store_unavailable".
Mapped MapStoreError(const Error& err);

void RunError(http::ResponseWriter& w, const Error& err);
void StoreError(http::ResponseWriter& w, const Error& err);

// 204 with no body, or the store error.
void Done(http::ResponseWriter& w, const Result<void>& r);

// The value as JSON with the status, or the store error.
template <class T>
void Result(http::ResponseWriter& w, int status, const morvalix::Result<T>& r) {
  if (!r) {
    StoreError(w, r.error());
    return;
  }
  JSON(w, status, *r);
}

// The first JSON value of the body; unknown members are the caller's to
// ignore and nothing after the first value is read. A body over kMaxBody
// fails and the connection closes after the answer; so does one nested
// deeper than kMaxBodyDepth. Writes nothing itself.
morvalix::Result<json::Value> Decode(http::ResponseWriter& w, const http::Request& r);

// A list that encodes as [] when absent.
template <class T>
const std::vector<T>& NonNil(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> empty;
  return list ? *list : empty;
}

// Set by the composition root: the database handle's test for an
// unavailable database (503 "db_unavailable").
void SetUnavailableTest(bool (*is_unavailable)(const Error&));

}  // namespace morvalix::httpapi::reply
