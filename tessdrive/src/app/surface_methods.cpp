/*
 * Builds the handlers that share an attached device's screen or save it as a picture. A call's
 * parameters are checked first, then the store is awaited for the device's surface consumer, which
 * starts the share, ends it or hands over its current surface. Errors from the parameters and the
 * store go back unchanged, while a failed share or a missing surface becomes surfaceUnavailable.
 * The handlers keep a reference to the store, so it must outlive the table.
 */
#include "tessdrive/src/app/surface_methods.h"

#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "common/simframe/port.h"

namespace morvalix::tessdrive::app {

namespace {

using core::HelperCode;
using core::refuse;
using nlohmann::json;

// A name the view can have checked in: it also becomes part of no path, but
// anything beyond letters, digits, "_", "." and "-" is refused all the same.
bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > simframe::kMaxServiceName) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

MethodTable surface_methods(DeviceStore& store) {
  MethodTable t;
  t["startSurfaceShare"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "serviceName"}); !ok) co_return std::unexpected(ok.error());
        auto name = params.string("serviceName");
        if (!name) co_return std::unexpected(name.error());
        // Checked before the store is asked, so a bad name is refused without a consumer being
        // looked up.
        if (!valid_service_name(*name)) co_return refuse(HelperCode::invalidParams);
        auto consumer = co_await store.consumer(params);
        if (!consumer) co_return std::unexpected(consumer.error());
        if (auto ok = (*consumer)->start_share(*name); !ok) co_return refuse(HelperCode::surfaceUnavailable);
        co_return json{{"pid", static_cast<std::int32_t>(::getpid())}};
      },
  };
  t["stopSurfaceShare"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid"}); !ok) co_return std::unexpected(ok.error());
        auto consumer = co_await store.consumer(params);
        if (!consumer) co_return std::unexpected(consumer.error());
        (*consumer)->end_share();
        // Nothing here checks that a share was running, so a stop without a start takes the same
        // path.
        co_return json{{"ok", true}};
      },
  };
  t["screenshot"] = MethodHandler{
      .serial = false,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "path"}); !ok) co_return std::unexpected(ok.error());
        auto path = params.path("path");
        if (!path) co_return std::unexpected(path.error());
        auto consumer = co_await store.consumer(params);
        if (!consumer) co_return std::unexpected(consumer.error());
        // The job below captures its own copies of this handle and the path, so it does not lean
        // on the coroutine's locals.
        auto surface = (*consumer)->surface();
        if (!surface) co_return refuse(HelperCode::surfaceUnavailable);
        // Encoding a large screen takes a while: off the main loop, from the
        // surface of this moment.
        std::function<Result<void>()> write = [surface, p = *path] { return SurfaceConsumer::png(surface, p); };
        // A failed write leaves as an exception, unlike the refusals above, which are returned as
        // values.
        if (auto ok = co_await DeviceStore::off_loop(std::move(write)); !ok) {
          throw std::runtime_error(ok.error().message());
        }
        co_return json{{"path", *path}};
      },
  };
  return t;
}

}  // namespace morvalix::tessdrive::app
