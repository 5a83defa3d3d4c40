#include "tessdrive/src/app/program.h"


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tessdrive/src/app/input_reader.h"
#include "tessdrive/src/app/output.h"

namespace morvalix::tessdrive::app {

namespace {

// Every line read before the end was posted ahead of it, so each accepted
// request is among those drain() waits for. No device session is open yet
// to close.
asio::awaitable<void> end_of_input(RPCServer& server, asio::io_context& io) {
  co_await server.drain();
  io.stop();
}

}  // namespace

int serve(MethodTable methods, int in_fd, int out_fd, int err_fd) {
  asio::io_context io(1);
  Output output(out_fd);
  RPCServer server(io, std::move(methods), output, err_fd);
  // The loop must not run out of work while the reader is still blocked.
  auto work = asio::make_work_guard(io);
  InputReader reader(io, server, output, in_fd);
  reader.start([&] { asio::co_spawn(io, end_of_input(server, io), asio::detached); });
  io.run();
  reader.join();
  return 0;
}

}  // namespace morvalix::tessdrive::app
