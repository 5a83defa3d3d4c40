#include "server/internal/staff/service.h"

#include <algorithm>

#include "server/internal/staff/rules.h"

namespace morvalix::staff {

Service::Service(Options opts) : opts_(std::move(opts)) {
  if (!opts_.Clock) opts_.Clock = wallClock();
  if (opts_.MaxActive <= 0) opts_.MaxActive = kDefaultMaxActive;
}

Result<std::vector<timefmt::Time>> Service::PreviewSchedule(const std::string& routine_id, int count,
                                                            const schedule::Schedule& s) const {
  if (auto r = schedule::Validate(s); !r) return fail(invalid(r.error()));
  const auto offset = routine_id.empty() ? std::chrono::seconds(0) : OffsetFor(routine_id);
  count = std::clamp(count, 1, kMaxPreview);
  std::vector<timefmt::Time> out;
  timefmt::Time from = opts_.Clock->Now();
  while (static_cast<int>(out.size()) < count) {
    const schedule::Slot next = schedule::Next(s, from);
    if (!next.found) break;
    out.push_back(next.at + offset);
    from = next.at;
  }
  return out;
}

}  // namespace morvalix::staff
