/*
 * Registers the HTTP routes for quota, usage, agent settings, capacity and bulk plan reads, and
 * turns their query strings into store queries. Routes moves the dependencies into one shared
 * const struct, which the handler lambdas hold, and adds a group of these routes only when its
 * dependency is set. A handler parses its input, calls the dependency, and writes either an error
 * code or JSON. The parsers parsePlanQuery and usageFilter only return errors; it is the handlers
 * that turn them into a 400.
 */
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <limits>
#include <optional>
#include <utility>

#include "common/json/json.h"
#include "server/internal/httpapi/planapi/planapi.h"
#include "server/internal/httpapi/reply/members.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/store/errors.h"
#include "server/internal/work/settings.h"

namespace morvalix::httpapi::planapi {

namespace {

using DepsPtr = std::shared_ptr<const Deps>;

// Plan history pages: the size when none is asked for, and the largest.
constexpr std::int64_t kDefaultPlanPage = 50;
// A larger limit is refused, not cut down: 101 gives ErrPlanQueryLimit.
constexpr std::int64_t kMaxPlanPage = 100;

// Passes the request's stop on to the calls made for it.
Context request_context(const http::Request& r) { return Context().with_stop(r.stop); }

// A "YYYY-MM-DD" day at UTC midnight: exactly four, two and two digits, and
// a day that exists in its month.
std::optional<timefmt::Time> parse_day(std::string_view s) {
  // The length test comes first so that the fixed indexes here and in digits stay in range.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // "2024-02-30" passes here as 2024, 2 and 30; it is ok() below that refuses it, since February
  // has no such day.
  auto y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                        std::chrono::day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  // sys_days counts whole days from 1970-01-01, so "1970-01-02" becomes one day after the epoch.
  return timefmt::Time(std::chrono::sys_days(ymd).time_since_epoch());
}

// Writes one object with the array under key. With no rows the array is still there, empty. The
// write_json overload is picked by the row type T.
template <class T>
void write_rows(http::ResponseWriter& w, std::string_view key, const std::vector<T>& rows) {
  json::Writer jw;
  jw.begin_object().key(key).begin_array();
  for (const auto& row : rows) write_json(jw, row);
  jw.end_array().end_object();
  reply::JSONText(w, 200, jw.str());
}

void usageRoutes(http::Mux& mux, const DepsPtr& d) {
  mux.handle("GET /v1/quota", [d](http::ResponseWriter& w, http::Request& r) {
    auto quotas = d->Usage->Quotas(request_context(r));
    if (!quotas) return reply::StoreError(w, quotas.error());
    write_rows(w, "providers", *quotas);
  });
  mux.handle("GET /v1/usage", [d](http::ResponseWriter& w, http::Request& r) {
    auto query = usageFilter(r);
    if (!query) return reply::Code(w, 400, "invalid_request");
    auto rows = d->Usage->Usage(request_context(r), *query);
    if (!rows) {
      // The store can refuse a query that usageFilter let through; that is still the caller's
      // mistake, so it gets a 400 and not the store error mapping.
      if (rows.error().is(store::ErrUsageQuery)) return reply::Code(w, 400, "invalid_request");
      return reply::StoreError(w, rows.error());
    }
    write_rows(w, "rows", *rows);
  });
}

// A limit read over the current value: absent or null keeps it.
bool read_limit(const json::Value& body, const char* key, std::int64_t& dst) {
  std::optional<std::int64_t> v;
  if (!reply::int_member(body, key, v)) return false;
  if (v) dst = *v;
  return true;
}

// The PUT reads the stored settings, lays the body over a copy, checks the result and stores it
// whole, so a body refused halfway changes nothing stored.
void agentSettingsRoutes(http::Mux& mux, const DepsPtr& d) {
  mux.handle("GET /v1/settings/agents", [d](http::ResponseWriter& w, http::Request& r) {
    auto s = d->AgentSettings->AgentSettings(request_context(r));
    if (!s) return writePlanError(w, s.error());
    reply::JSON(w, 200, *s);
  });
  mux.handle("PUT /v1/settings/agents", [d](http::ResponseWriter& w, http::Request& r) {
    const Context ctx = request_context(r);
    auto current = d->AgentSettings->AgentSettings(ctx);
    if (!current) return writePlanError(w, current.error());
    // The developer limit must be in the body; the other two keep their
    // stored values unless the body gives them.
    store::AgentSettings next = *current;
    // Clears the stored value, so a body without max_developers brings 0 to the range check below
    // instead of silently keeping the old limit.
    next.max_developers = 0;
    auto body = reply::Decode(w, r);
    // A JSON null body is let through and treated as one with no members.
    if (!body || !(body->is_object() || body->is_null())) return reply::Code(w, 400, "invalid_request");
    if (body->is_object() && (!read_limit(*body, "verifier_slots", next.verifier_slots) ||
                              !read_limit(*body, "max_developers", next.max_developers) ||
                              !read_limit(*body, "max_agent_runs", next.max_agent_runs))) {
      return reply::Code(w, 400, "invalid_request");
    }
    if (next.max_developers < work::kMinDevelopers || next.max_developers > work::kMaxDevelopers) {
      return reply::Code(w, 400, "invalid_request");
    }
    if (auto put = d->AgentSettings->PutAgentSettings(ctx, next); !put) return writePlanError(w, put.error());
    reply::JSON(w, 200, next);
  });
}

void capacityRoute(http::Mux& mux, const DepsPtr& d) {
  mux.handle("GET /v1/capacity", [d](http::ResponseWriter& w, http::Request& r) {
    auto c = d->Capacity->Capacity(request_context(r));
    if (!c) return writePlanError(w, c.error());
    json::Writer jw;
    contract::write(jw, **c);
    reply::JSONText(w, 200, jw.str());
  });
}

void bulkPlansRoute(http::Mux& mux, const DepsPtr& d) {
  mux.handle("GET /v1/plans", [d](http::ResponseWriter& w, http::Request& r) {
    auto query = parsePlanQuery(r.raw_query);
    if (!query) return reply::Code(w, 400, "invalid_request");
    reply::Result(w, 200, d->Plans->BulkPlans(request_context(r), *query));
  });
}

}  // namespace

// Accepts two forms. With "open" the query takes only open=true and an optional since; without it,
// before is required and limit and project_id are optional.
Result<store::PlanQuery> parsePlanQuery(std::string_view raw_query) {
  auto pairs = http::parse_query(raw_query);
  if (!pairs) return fail(ErrPlanQueryParameter);
  std::map<std::string, std::vector<std::string>, std::less<>> params;
  // Values are grouped by name so that a repeat shows: limit=1&limit=2 gives two values under
  // "limit" and is refused below.
  for (auto& [k, v] : *pairs) params[k].push_back(std::move(v));

  store::PlanQuery q;
  // The presence of the name picks the form, not its value, so open=false is no history query; it
  // fails the "true" test below.
  q.open = params.contains("open");
  const std::set<std::string_view> allowed =
      q.open ? std::set<std::string_view>{"open", "since"} : std::set<std::string_view>{"before", "limit", "project_id"};
  for (const auto& [name, values] : params) {
    // After this loop each name present has exactly one non-empty value, which the [0] reads below
    // rely on. Names of the other form fail too, such as limit beside open.
    if (!allowed.contains(name) || values.size() != 1 || values[0].empty()) return fail(ErrPlanQueryParameter);
  }
  auto time_param = [&](std::string_view name, std::optional<timefmt::Time>& dst) -> bool {
    auto it = params.find(name);
    // An absent name counts as success and leaves dst unset, which is why before needs its own
    // contains test.
    if (it == params.end()) return true;
    auto t = timefmt::parse_rfc3339(it->second[0]);
    if (!t) return false;
    dst = *t;
    return true;
  };
  if (q.open) {
    if (params.at("open")[0] != "true" || !time_param("since", q.since)) return fail(ErrPlanQueryParameter);
    return q;
  }
  if (!params.contains("before") || !time_param("before", q.before)) return fail(ErrPlanQueryParameter);
  q.limit = kDefaultPlanPage;
  if (auto it = params.find("limit"); it != params.end()) {
    std::string_view text = it->second[0];
    // from_chars takes no leading plus, so one is dropped first: "+20" reads as 20, while "++20"
    // fails.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t limit = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    // The end test refuses trailing text such as "20x"; ec covers text without digits and numbers
    // too large for 64 bits.
    if (ec != std::errc() || end != text.data() + text.size() || limit < 1 || limit > kMaxPlanPage) {
      return fail(ErrPlanQueryLimit);
    }
    q.limit = limit;
  }
  if (auto it = params.find("project_id"); it != params.end()) q.project_id = it->second[0];
  return q;
}

// Builds the usage query from group, thread_id, from and to. An empty value counts as not given,
// and other names are ignored.
Result<store::UsageQuery> usageFilter(const http::Request& r) {
  store::UsageQuery q;
  q.group = r.query("group");
  if (q.group.empty()) q.group = "project";
  if (q.group != "project" && q.group != "thread" && q.group != "plan" && q.group != "worker") {
    return fail(store::ErrUsageQuery);
  }
  q.thread_id = r.query("thread_id");
  if (q.group == "worker" && q.thread_id.empty()) return fail(store::ErrUsageQuery);
  for (auto [name, dst] : {std::pair{"from", &q.from}, std::pair{"to", &q.to}}) {
    const std::string text = r.query(name);
    if (text.empty()) continue;
    auto day = parse_day(text);
    if (!day) return fail(store::ErrUsageQuery);
    *dst = *day;
  }
  // Equal days pass, and so does a single bound.
  if (q.from && q.to && *q.from > *q.to) return fail(store::ErrUsageQuery);
  return q;
}

// The plan operations' routes (plan_routes.cpp).
void planOperationRoutes(http::Mux& mux, const std::shared_ptr<const Deps>& d);

// Office is moved out first, because deps is moved from on the next line and the shared copy is
// const. The office routes are added without a test here.
void Routes(http::Mux& mux, Deps deps) {
  officeapi::Deps office = std::move(deps.Office);
  auto d = std::make_shared<const Deps>(std::move(deps));
  if (d->Usage) usageRoutes(mux, d);
  if (d->AgentSettings) agentSettingsRoutes(mux, d);
  if (d->Capacity) capacityRoute(mux, d);
  if (d->Plans) bulkPlansRoute(mux, d);
  if (d->Service) planOperationRoutes(mux, d);
  officeapi::Routes(mux, std::move(office));
}

}  // namespace morvalix::httpapi::planapi
