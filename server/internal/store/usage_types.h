// The usage report's query and rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/json.h"
#include "common/time/time.h"

namespace morvalix::store {

struct UsageQuery {
  std::string group;  // "project", "thread", "plan" or "worker"
  std::string thread_id;
  std::optional<timefmt::Time> from;
  std::optional<timefmt::Time> to;  // a day whose whole length counts
  std::string plan_id;
};

// One group's totals. Token sums may be present while their known flag is
// false (some runs reported them); the cost is null unless every run knew it.
struct UsageRow {
  std::int64_t messages = 0;
  std::optional<double> cost_usd;
  bool cost_known = false;
  std::string key;
  std::string name;
  std::int64_t runs = 0;
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cached_input_tokens;
  bool input_known = false;
  bool output_known = false;
  bool cached_known = false;
  std::optional<std::int64_t> duration_ms;
};

void write_json(json::Writer& w, const UsageRow& r);

}  // namespace morvalix::store
