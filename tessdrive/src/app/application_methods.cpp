/*
 * Carries out app requests on a booted device. Each handler rejects unknown parameters, checks its
 * own argument and wraps the layer call in a function that takes a udid; on_device() then finds
 * the device and runs that function on another thread. Arguments are therefore refused before any
 * device is looked up. All the handlers are marked serial and keep a reference to the store, which
 * must outlive the table.
 */
#include "tessdrive/src/app/application_methods.h"

#include <sys/stat.h>

#include <functional>
#include <stdexcept>
#include <string>

#include <boost/url/parse.hpp>

namespace morvalix::tessdrive::app {

namespace {

using core::HelperCode;
using core::refuse;
using nlohmann::json;

// The layer's call for the booted device the parameters name, on a worker
// thread; its failure is thrown, for the dispatcher to answer
// operation_failed.
asio::awaitable<core::RPCResult<json>> on_device(DeviceStore& store, const core::Parameters& params,
                                                 std::function<Result<void>(const std::string& udid)> call) {
  // `params` is a reference, so the caller must keep it alive until this coroutine ends; the
  // handlers here do, by awaiting it directly.
  auto sim = co_await store.device(params, true);
  if (!sim) co_return std::unexpected(sim.error());
  // off_loop takes a function without arguments, so the udid is copied in here, where it no longer
  // depends on `sim`.
  std::function<Result<void>()> bound = [call = std::move(call), udid = sim->udid] { return call(udid); };
  if (auto ok = co_await DeviceStore::off_loop(std::move(bound)); !ok) throw std::runtime_error(ok.error().message());
  co_return json{{"ok", true}};
}

// A method that hands the layer one app by its "bundleId".
using AppCall = Result<void> (DeviceStore::*)(const std::string& udid, const std::string& id);
// Takes the layer call as a member pointer, so methods that differ only in that call share one
// parameter check and one error path.
MethodHandler app_method(DeviceStore& store, AppCall act) {
  return MethodHandler{
      .serial = true,
      .run = [&store, act](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "bundleId"}); !ok) co_return std::unexpected(ok.error());
        auto id = params.string("bundleId");
        if (!id) co_return std::unexpected(id.error());
        // Named, not a temporary of the co_await: GCC 12 frees such a
        // temporary's captures twice.
        std::function<Result<void>(const std::string&)> call = [&store, act, b = *id](const std::string& udid) {
          return (store.*act)(udid, b);
        };
        auto answer = co_await on_device(store, params, std::move(call));
        co_return answer;
      },
  };
}

}  // namespace

MethodTable application_methods(DeviceStore& store) {
  MethodTable t;
  t["install"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "path"}); !ok) co_return std::unexpected(ok.error());
        auto path = params.path("path");
        if (!path) co_return std::unexpected(path.error());
        struct stat st{};
        // Checks only that the path exists: a file and a directory both pass, while a link to
        // nothing is refused, since stat follows links.
        if (::stat(path->c_str(), &st) != 0) co_return refuse(HelperCode::invalidParams);
        std::function<Result<void>(const std::string&)> call = [&store, p = *path](const std::string& udid) {
          return store.install(udid, p);
        };
        auto answer = co_await on_device(store, params, std::move(call));
        co_return answer;
      },
  };
  t["launch"] = app_method(store, &DeviceStore::launch);
  t["terminate"] = app_method(store, &DeviceStore::terminate);
  t["openURL"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "url"}); !ok) co_return std::unexpected(ok.error());
        auto url = params.string("url");
        if (!url) co_return std::unexpected(url.error());
        auto parsed = boost::urls::parse_uri(*url);
        if (!parsed || parsed->scheme().empty()) co_return refuse(HelperCode::invalidParams);
        std::function<Result<void>(const std::string&)> call = [&store, u = *url](const std::string& udid) {
          return store.open_url(udid, u);
        };
        auto answer = co_await on_device(store, params, std::move(call));
        co_return answer;
      },
  };
  return t;
}

}  // namespace morvalix::tessdrive::app
