// The staff routes:
//   POST /v1/staff/schedule/preview {"schedule","routine_id","agent_id"}
//        → 200 {"next": [time]}, the schedule's next four run times
// Handlers read the request, make one call on the staff service and write
// its answer through the package's reply functions (reply.h); every staff
// rule is the service's.
//
// Handlers run on the HTTP core's handler threads and keep no state.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error/error.h"
#include "common/time/time.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/staff/schedule/schedule.h"

namespace morvalix::httpapi::staffapi {

// How many run times a schedule preview asks for.
inline constexpr int kPreviewCount = 4;

// What the routes call on the staff service.
class Service {
 public:
  virtual ~Service() = default;
  virtual Result<std::vector<timefmt::Time>> PreviewSchedule(const std::string& routine_id, int count,
                                                             const staff::schedule::Schedule& s) = 0;
};

// The staff service seen through Service.
template <class S>
class ServiceOf final : public Service {
 public:
  explicit ServiceOf(S& s) : s_(s) {}
  Result<std::vector<timefmt::Time>> PreviewSchedule(const std::string& routine_id, int count,
                                                     const staff::schedule::Schedule& s) override {
    return s_.PreviewSchedule(routine_id, count, s);
  }

 private:
  S& s_;
};

void Routes(http::Mux& mux, std::shared_ptr<Service> service);

}  // namespace morvalix::httpapi::staffapi
