#include "tessdrive/src/app/input_reader.h"

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "tessdrive/src/core/ndjson_framer.h"
#include "tessdrive/src/core/rpc_codec.h"

namespace morvalix::tessdrive::app {

void InputReader::start(std::function<void()> at_end) {
  thread_ = std::thread([this, at_end = std::move(at_end)]() mutable { read_loop(std::move(at_end)); });
}

void InputReader::join() {
  if (thread_.joinable()) thread_.join();
}

void InputReader::read_loop(std::function<void()> at_end) {
  core::NDJSONFramer framer(core::kLineLimit);
  std::array<char, kReadSize> buffer;
  std::optional<core::RPCFailure> failure;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure.emplace(core::HelperCode::operationFailed);
      break;
    }
    if (n == 0) {
      if (auto ok = framer.finish(); !ok) failure = std::move(ok.error());
      break;
    }
    auto lines = framer.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!lines) {
      failure = std::move(lines.error());
      break;
    }
    // One block per read, its lines submitted in input order: a post per line
    // would wake the main loop once a line, which costs more than a hello.
    // The lines are decoded here, off the main loop, which then only
    // dispatches them.
    if (!lines->empty()) {
      std::vector<core::RPCResult<core::RPCRequest>> decoded;
      decoded.reserve(lines->size());
      for (const std::string& line : *lines) decoded.push_back(core::RPCCodec::decode(line));
      asio::post(io_, [&server = server_, decoded = std::move(decoded)]() mutable {
        for (auto& request : decoded) server.submit(std::move(request));
      });
    }
  }
  if (failure) output_.write(core::RPCCodec::failure(nullptr, *failure));
  asio::post(io_, std::move(at_end));
}

}  // namespace morvalix::tessdrive::app
