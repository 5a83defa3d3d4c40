// JSON-RPC over a child's standard streams, one compact object per line:
// Rpc writes requests, notifications and answers to the child's standard
// input; classify sorts a value read from the child into a request, response
// or notification. No table of outstanding requests: matching answers to ids
// is the caller's job. An Rpc belongs to the one task that drives its child.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "common/json/json.h"

namespace morvalix::runner::framing {

// The writable end of a child's standard input (process::start gives one).
class PipeWriter {
 public:
  virtual ~PipeWriter() = default;
  // Writes every byte, continuing after partial writes; false on any error
  // (a write that accepts nothing included).
  virtual boost::asio::awaitable<bool> write_all(std::string bytes) = 0;
  virtual void close() = 0;
};

class Rpc {
 public:
  // jsonrpc: whether every message carries "jsonrpc":"2.0".
  Rpc(std::unique_ptr<PipeWriter> stdin_pipe, bool jsonrpc) : stdin_(std::move(stdin_pipe)), jsonrpc_(jsonrpc) {}

  // Sends one object as a line (members in ascending name order); whether it
  // reached the child's input. The first failure closes the pipe and later
  // messages are dropped.
  boost::asio::awaitable<bool> write(json::Value message);
  // Sends {"id","method","params"} with the next id (1, 2, 3, ...) and returns it.
  boost::asio::awaitable<std::uint64_t> request(std::string_view method, json::Value params);
  boost::asio::awaitable<void> notify(std::string_view method);
  boost::asio::awaitable<void> notify_with(std::string_view method, json::Value params);
  // Sends answer with its "id" set to the child's request id, unchanged;
  // whether it reached the child's input.
  boost::asio::awaitable<bool> respond(json::Value id, json::Value answer);
  void close();

  bool closed() const { return stdin_ == nullptr; }

 private:
  std::unique_ptr<PipeWriter> stdin_;
  std::uint64_t next_id_ = 0;
  bool jsonrpc_;
};

struct Response {
  std::uint64_t id = 0;
  json::Value result;                 // null when absent
  std::optional<json::Value> error;   // present whenever "error" was, null included
  bool operator==(const Response&) const = default;
};
struct Notification {
  std::string method;
  json::Value params;
  bool operator==(const Notification&) const = default;
};
struct Request {
  std::string method;
  json::Value id;
  json::Value params;
  bool operator==(const Request&) const = default;
};
using Incoming = std::variant<Response, Notification, Request>;

std::optional<Incoming> classify(json::Value message);

}  // namespace morvalix::runner::framing
