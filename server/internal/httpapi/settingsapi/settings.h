// The routes of one user selection (MCP servers or skills):
//   GET  /v1/settings/{name}          200 and the settings
//   PUT  /v1/settings/{name}          body: provider id -> names switched off;
//                                     200 and the settings after the write
//   POST /v1/settings/{name}/refresh  the runner re-probes its providers
//                                     (90 s at most); 200 and the settings
// Refused selections and bodies answer 400 {"code":"invalid_request"}, a
// failed refresh 503 {"code":"runner_unavailable"}, store failures the store
// error mapping. Handlers run on the HTTP core's handler threads and block
// there on the database and, for a refresh, on the runner.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context/context.h"
#include "common/error/error.h"
#include "server/internal/httpapi/http/http.h"
#include "server/internal/httpapi/reply/reply.h"
#include "server/internal/userselect/userselect.h"

namespace morvalix::httpapi::settingsapi {

// How long a refresh waits for the runner's new report.
inline constexpr std::chrono::seconds kRefreshTimeout{90};

// Asks the runner to re-probe its providers and waits until it has reported
// them again (relay::Hub::Refresh in the server). Any error means the runner
// could not be reached in time.
using Refresher = std::function<Result<void>(const Context&)>;

// A PUT body: exactly one JSON value of at most reply::kMaxBody bytes with
// nothing but white space after it, either null (nothing) or an object of
// lists of names (a null list reads as an empty one). Provider ids are not
// checked here. Asks the connection to close when the body is too long.
Result<std::optional<userselect::Selection>> DecodeSelection(http::ResponseWriter& w, const http::Request& r);

// The answer to a failed Put: 400 "invalid_request" for a refused selection,
// the store error mapping otherwise.
void PutError(http::ResponseWriter& w, const Error& err);

// Registers the three routes under "/v1/settings/" + name. Nothing is
// registered without a service, so the caller can pass an instance it did
// not build. The service is shared with the handlers.
template <class Item>
void Routes(http::Mux& mux, std::string_view name, std::shared_ptr<userselect::Service<Item>> service,
            Refresher refresh) {
  if (!service) return;
  const std::string path = "/v1/settings/" + std::string(name);
  mux.handle("GET " + path, [service](http::ResponseWriter& w, http::Request& r) {
    reply::Result(w, 200, service->Get(Context().with_stop(r.stop)));
  });
  mux.handle("PUT " + path, [service](http::ResponseWriter& w, http::Request& r) {
    auto sel = DecodeSelection(w, r);
    if (!sel) return reply::Code(w, 400, "invalid_request");
    const Context ctx = Context().with_stop(r.stop);
    if (auto put = service->Put(ctx, *sel); !put) return PutError(w, put.error());
    reply::Result(w, 200, service->Get(ctx));
  });
  mux.handle("POST " + path + "/refresh", [service, refresh](http::ResponseWriter& w, http::Request& r) {
    const Context ctx = Context().with_stop(r.stop).with_timeout(kRefreshTimeout);
    auto refreshed = refresh ? refresh(ctx) : Result<void>(fail(Error("no runner source")));
    if (!refreshed) return reply::Code(w, 503, "runner_unavailable");
    reply::Result(w, 200, service->Get(ctx));
  });
}

}  // namespace morvalix::httpapi::settingsapi
