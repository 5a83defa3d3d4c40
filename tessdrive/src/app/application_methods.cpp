#include "tessdrive/src/app/application_methods.h"

#include <sys/stat.h>

#include <stdexcept>

#include <boost/url/parse.hpp>

namespace morvalix::tessdrive::app {

namespace {

using core::HelperCode;
using core::refuse;
using nlohmann::json;

// The layer's call on a worker thread; its failure is thrown, for the
// dispatcher to answer operation_failed.
asio::awaitable<void> run(std::function<Result<void>()> call) {
  if (auto ok = co_await DeviceStore::off_loop(std::move(call)); !ok) throw std::runtime_error(ok.error().message());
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
        if (::stat(path->c_str(), &st) != 0) co_return refuse(HelperCode::invalidParams);
        auto sim = co_await store.device(params, true);
        if (!sim) co_return std::unexpected(sim.error());
        std::function<Result<void>()> call = [&store, udid = sim->udid, p = *path] { return store.install(udid, p); };
        co_await run(std::move(call));
        co_return json{{"ok", true}};
      },
  };
  t["launch"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "bundleId"}); !ok) co_return std::unexpected(ok.error());
        auto id = params.string("bundleId");
        if (!id) co_return std::unexpected(id.error());
        auto sim = co_await store.device(params, true);
        if (!sim) co_return std::unexpected(sim.error());
        std::function<Result<void>()> call = [&store, udid = sim->udid, b = *id] { return store.launch(udid, b); };
        co_await run(std::move(call));
        co_return json{{"ok", true}};
      },
  };
  t["terminate"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "bundleId"}); !ok) co_return std::unexpected(ok.error());
        auto id = params.string("bundleId");
        if (!id) co_return std::unexpected(id.error());
        auto sim = co_await store.device(params, true);
        if (!sim) co_return std::unexpected(sim.error());
        std::function<Result<void>()> call = [&store, udid = sim->udid, b = *id] { return store.terminate(udid, b); };
        co_await run(std::move(call));
        co_return json{{"ok", true}};
      },
  };
  t["openURL"] = MethodHandler{
      .serial = true,
      .run = [&store](core::Parameters params) -> asio::awaitable<core::RPCResult<json>> {
        if (auto ok = params.only({"udid", "url"}); !ok) co_return std::unexpected(ok.error());
        auto url = params.string("url");
        if (!url) co_return std::unexpected(url.error());
        auto parsed = boost::urls::parse_uri(*url);
        if (!parsed || parsed->scheme().empty()) co_return refuse(HelperCode::invalidParams);
        auto sim = co_await store.device(params, true);
        if (!sim) co_return std::unexpected(sim.error());
        std::function<Result<void>()> call = [&store, udid = sim->udid, u = *url] { return store.open_url(udid, u); };
        co_await run(std::move(call));
        co_return json{{"ok", true}};
      },
  };
  return t;
}

}  // namespace morvalix::tessdrive::app
