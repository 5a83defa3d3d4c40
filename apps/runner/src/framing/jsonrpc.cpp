/*
 * Turns calls into newline-terminated JSON lines on the child's input and sorts incoming values by
 * their shape. Outgoing messages all pass through write, which stamps the version member and
 * closes the pipe on the first failure; a null stdin_ is the closed state from then on. classify
 * keeps no state and does not depend on Rpc.
 */
#include "apps/runner/src/framing/jsonrpc.h"

namespace morvalix::runner::framing {

boost::asio::awaitable<bool> Rpc::write(json::Value message) {
  if (!stdin_) co_return false;
  if (jsonrpc_ && message.is_object()) message["jsonrpc"] = "2.0";
  // json::Value keeps its members in ascending byte order of their names.
  std::string line = json::encode(message, false);
  line += '\n';
  const bool written = co_await stdin_->write_all(std::move(line));
  if (!written) close();
  co_return written;
}

boost::asio::awaitable<std::uint64_t> Rpc::request(std::string_view method, json::Value params) {
  // The id is taken before the write and returned even when the write fails, so having an id is no
  // proof that the child got the request.
  const std::uint64_t id = ++next_id_;
  json::Value m = json::Value::object();
  m["id"] = id;
  m["method"] = std::string(method);
  m["params"] = std::move(params);
  co_await write(std::move(m));
  co_return id;
}

boost::asio::awaitable<void> Rpc::notify(std::string_view method) {
  json::Value m = json::Value::object();
  m["method"] = std::string(method);
  co_await write(std::move(m));
}

boost::asio::awaitable<void> Rpc::notify_with(std::string_view method, json::Value params) {
  json::Value m = json::Value::object();
  m["method"] = std::string(method);
  m["params"] = std::move(params);
  co_await write(std::move(m));
}

boost::asio::awaitable<bool> Rpc::respond(json::Value id, json::Value answer) {
  // A non-object answer becomes an empty object, so the child still gets a line carrying its id.
  if (!answer.is_object()) answer = json::Value::object();
  answer["id"] = std::move(id);
  co_return co_await write(std::move(answer));
}

void Rpc::close() {
  if (!stdin_) return;
  stdin_->close();
  stdin_.reset();
}

std::optional<Incoming> classify(json::Value message) {
  if (!message.is_object()) return std::nullopt;
  std::optional<std::string> method;
  if (auto it = message.find("method"); it != message.end() && it->is_string()) method = it->get<std::string>();
  json::Value params;
  if (auto it = message.find("params"); it != message.end()) params = std::move(*it);
  if (auto it = message.find("id"); it != message.end()) {
    // With a method present the id may be any JSON value, null included. Without one it must be a
    // non-negative integer: 7 is a response, while -1, 1.5 and "x" give nothing.
    if (method) return Request{std::move(*method), std::move(*it), std::move(params)};
    const json::Value& id = *it;
    std::uint64_t n = 0;
    if (id.is_number_unsigned()) {
      n = id.get<std::uint64_t>();
    } else if (id.is_number_integer() && id.get<std::int64_t>() >= 0) {
      n = static_cast<std::uint64_t>(id.get<std::int64_t>());
    } else {
      return std::nullopt;
    }
    Response r;
    r.id = n;
    if (auto res = message.find("result"); res != message.end()) r.result = std::move(*res);
    if (auto err = message.find("error"); err != message.end()) r.error = std::move(*err);
    return r;
  }
  if (method) return Notification{std::move(*method), std::move(params)};
  return std::nullopt;
}

}  // namespace morvalix::runner::framing
