/*
 * Writes one JSON object from a plan's stored JSON texts, two plain strings and its workers; a
 * stored text that cannot be compacted makes the whole result an empty string.
 */
#include "common/json/json.h"
#include "common/jsonread/parse.h"
#include "server/internal/plans/leadtext/leadtext.h"

namespace morvalix::plans::leadtext {

namespace {

// A stored JSON text passed through, compacted; null when there is none.
bool raw_member(json::Writer& w, std::string_view key, std::string_view stored) {
  w.key(key);
  if (stored.empty()) {
    w.null();
    return true;
  }
  auto c = jsonread::compact(stored);
  // The key is already written at this point, so the caller must abandon the writer after false.
  if (!c) return false;
  w.raw(*c);
  return true;
}

}  // namespace

std::string Triage(const TriagePlan& plan, std::string_view note, std::string_view validation_error) {
  json::Writer w;
  w.begin_object();
  if (!raw_member(w, "brief", plan.brief)) return "";
  w.member("note", note);
  if (!raw_member(w, "plan", plan.plan)) return "";
  if (!raw_member(w, "tasks", plan.tasks)) return "";
  w.member("validation_error", validation_error);
  w.key("workers");
  store::EncodeWorkers(w, plan.workers);
  w.end_object();
  return w.take();
}

}  // namespace morvalix::plans::leadtext
