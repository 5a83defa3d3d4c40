/*
 * Writes history scopes and thread results as JSON, either into a caller's writer or as a finished
 * string. Both record forms pass their envelopes through one helper, and the first envelope that
 * fails to encode ends the writing with its error.
 */
#include "server/internal/replay/history/history.h"

namespace morvalix::replay::history {

namespace {

// The qualified name is needed because this namespace has its own Result struct, which hides the
// outer template.
morvalix::Result<void> events(json::Writer& w, const std::vector<contract::Envelope>& list) {
  w.begin_array();
  for (const auto& e : list) {
    if (auto r = contract::write_envelope(w, e, contract::Side::server); !r) return r;
  }
  w.end_array();
  return {};
}

}  // namespace

morvalix::Result<void> write_json(json::Writer& w, const Scope& s) {
  w.begin_object();
  w.member("cursor", s.Cursor);
  w.key("threads").begin_array();
  for (const auto& t : s.Threads) w.string(t);
  w.end_array();
  w.key("summaries").begin_array();
  for (const auto& sum : s.Summaries) {
    w.begin_object();
    w.member("thread_id", sum.ThreadID);
    w.member("cursor", sum.Cursor);
    w.key("events");
    // Returning here leaves objects and arrays open, so the caller must discard the writer's
    // content.
    if (auto r = events(w, sum.Events); !r) return r;
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return {};
}

morvalix::Result<void> write_json(json::Writer& w, const Result& r) {
  w.begin_object();
  w.member("cursor", r.Cursor);
  w.key("events");
  if (auto e = events(w, r.Events); !e) return e;
  w.member("older", r.Older);
  w.member("from_cursor", r.FromCursor);
  w.end_object();
  return {};
}

morvalix::Result<std::string> encode(const Scope& s) {
  json::Writer w;
  // The writer is local, so a failure drops the partial text and hands back only the error.
  if (auto r = write_json(w, s); !r) return fail(r.error());
  return w.take();
}

morvalix::Result<std::string> encode(const Result& r) {
  json::Writer w;
  if (auto e = write_json(w, r); !e) return fail(e.error());
  return w.take();
}

}  // namespace morvalix::replay::history
