/*
 * Writes one row of the usage report as a flat JSON object, with the known flags next to the
 * totals they qualify.
 */
#include "server/internal/store/usage_types.h"

#include "server/internal/store/json_members.h"

namespace morvalix::store {
using members::opt_int;

void write_json(json::Writer& w, const UsageRow& r) {
  w.begin_object();
  w.member("messages", r.messages);
  w.key("cost_usd");
  // An absent cost becomes an explicit null, so cost_usd is in each object and unknown stays
  // distinct from 0.
  if (r.cost_usd) w.number(*r.cost_usd);
  else w.null();
  w.member("cost_known", r.cost_known).member("key", r.key).member("name", r.name).member("runs", r.runs);
  opt_int(w, "input_tokens", r.input_tokens);
  opt_int(w, "output_tokens", r.output_tokens);
  opt_int(w, "cached_input_tokens", r.cached_input_tokens);
  w.member("input_known", r.input_known).member("output_known", r.output_known);
  w.member("cached_known", r.cached_known);
  opt_int(w, "duration_ms", r.duration_ms);
  w.end_object();
}

}  // namespace morvalix::store
