/*
 * Turns one rate-limit record into a checked QuotaWindow, and keeps the handles of the background
 * watchers that adapters start. The two halves share no state: window() works from its arguments
 * alone, while Watchers collects handles when it is built and cancels them in stop(), which its
 * destructor and move assignment also call.
 */
#include "apps/runner/src/providers/quota.h"

#include <cmath>

#include "common/time/time.h"

namespace morvalix::runner::providers::quota {

std::optional<contract::QuotaWindow> window(std::string id, std::optional<double> used, const json::Value& record) {
  if (!used || !std::isfinite(*used) || *used < 0 || *used > 1) return std::nullopt;
  contract::QuotaWindow w;
  w.id = std::move(id);
  w.used_ratio = *used;
  if (record.is_object()) {
    if (auto r = record.find("resetsAt"); r != record.end() && r->is_number_integer()) {
      // An unsigned value above INT64_MAX is clamped, so it lands beyond kMax and is dropped
      // instead of wrapping to a negative time.
      const std::int64_t secs = r->is_number_unsigned() && r->get<std::uint64_t>() > std::uint64_t(INT64_MAX)
                                    ? INT64_MAX
                                    : r->get<std::int64_t>();
      // Years 0001-9999 only: the text form has four year digits.
      constexpr std::int64_t kMin = -62135596800, kMax = 253402300799;
      if (secs >= kMin && secs <= kMax) {
        timefmt::Time t{std::chrono::seconds(secs)};
        w.resets_at = timefmt::utc_fixed(t, 0);
      }
    }
    if (auto m = record.find("windowDurationMins"); m != record.end() && m->is_number_integer()) {
      if (m->is_number_unsigned() || m->get<std::int64_t>() >= 0) {
        if (!(m->is_number_unsigned() && m->get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
          w.window_minutes = m->get<std::int64_t>();
        }
      }
    }
  }
  return w;
}

Watchers::Watchers(const std::vector<std::shared_ptr<const ProviderAdapter>>& adapters,
                   const boost::asio::any_io_executor& ex, const runs::Emitter& emitter) {
  for (const auto& a : adapters) {
    if (auto h = a->watch_quota(ex, emitter)) handles_.push_back(std::move(*h));
  }
}

void Watchers::stop() {
  // The member is emptied before the first cancel, so a second stop() finds nothing left to do.
  for (auto& h : std::exchange(handles_, {})) h.cancel();
}

}  // namespace morvalix::runner::providers::quota
