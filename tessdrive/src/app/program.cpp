#include "tessdrive/src/app/program.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/fs/fs.h"
#include "common/runtime/instance.h"
#include "common/simdevices/simdevices.h"
#include "tessdrive/src/app/accessibility_methods.h"
#include "tessdrive/src/app/application_methods.h"
#include "tessdrive/src/app/device_store.h"
#include "tessdrive/src/app/input_reader.h"
#include "tessdrive/src/app/keyboard_methods.h"
#include "tessdrive/src/app/methods.h"
#include "tessdrive/src/app/output.h"
#include "tessdrive/src/app/surface_methods.h"
#include "tessdrive/src/app/touch_methods.h"
#include "tessdrive/src/core/rpc_codec.h"
#include "tessdrive/src/device/x11/x11_layer.h"

namespace morvalix::tessdrive::app {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(500);

// Every line read before the end was posted ahead of it, so each accepted
// request is among those drain() waits for.
asio::awaitable<void> end_of_input(RPCServer& server, asio::io_context& io, DeviceStore* store) {
  co_await server.drain();
  if (store) store->close_all();
  io.stop();
}

void diagnose(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)!::write(fd, line.data(), line.size());
}

int serve_with(asio::io_context& io, Output& output, MethodTable methods, int in_fd, int err_fd,
               DeviceStore* store = nullptr) {
  RPCServer server(io, std::move(methods), output, err_fd);
  // The loop must not run out of work while the reader is still blocked.
  auto work = asio::make_work_guard(io);
  InputReader reader(io, server, output, in_fd);
  reader.start([&] { asio::co_spawn(io, end_of_input(server, io, store), asio::detached); });
  io.run();
  reader.join();
  // Every gathered answer was written before its request ended, so this
  // finds nothing unless the loop was stopped some other way.
  output.flush();
  return 0;
}

// The folder the devices live in, or why booting cannot work here.
Result<std::filesystem::path> device_data_dir() {
  const char* path = std::getenv("PATH");
  auto missing = simdevices::missing_tools(path ? path : "");
  if (!missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    return std::unexpected(Error(fmt::format("missing tools: {}", names)));
  }
  auto instance = runtime::Instance::current();
  if (!instance) return std::unexpected(instance.error());
  if (auto ok = fs::mkdir_all(simdevices::folder(instance->data_dir), 0700); !ok) return std::unexpected(ok.error());
  return instance->data_dir;
}

// One poll at a time: the next tick is set once this one's listing is back.
asio::awaitable<void> poll_every(asio::steady_timer& timer, DeviceStore& store) {
  while (true) {
    timer.expires_after(kPollInterval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await store.poll_states_async();
  }
}

}  // namespace

int serve(MethodTable methods, int in_fd, int out_fd, int err_fd) {
  asio::io_context io(1);
  Output output(out_fd);
  return serve_with(io, output, std::move(methods), in_fd, err_fd);
}

int run(int in_fd, int out_fd, int err_fd) {
  asio::io_context io(1);
  Output output(out_fd);
  auto dir = device_data_dir();
  if (!dir) {
    const auto code = core::raw_value(core::HelperCode::xcodeMissing);
    output.write(core::RPCCodec::notification("helperError", nlohmann::json{{"code", code}}));
    diagnose(err_fd, dir.error().message());
    diagnose(err_fd, code);
    return 1;
  }
  DeviceStore store(std::make_unique<device::x11::X11Layer>(*dir, err_fd), output);
  Simctl simctl([&store](const std::string& udid) { return store.client_environment(udid); },
                [&store](const std::string& udid) { return store.clipboard_owner(udid); }, err_fd);
  MethodTable groups = device_methods(store);
  groups.merge(surface_methods(store));
  groups.merge(touch_methods(store));
  groups.merge(keyboard_methods(store, simctl));
  groups.merge(application_methods(store));
  groups.merge(accessibility_methods(store));
  auto table = with_hello(std::move(groups));
  store.poll_states();
  asio::steady_timer timer(io);
  asio::co_spawn(io, poll_every(timer, store), asio::detached);
  const int status = serve_with(io, output, std::move(table), in_fd, err_fd, &store);
  timer.cancel();
  DeviceStore::wait_for_workers();
  return status;
}

}  // namespace morvalix::tessdrive::app
