// A DevTools client over a proxy's WebSocket, the way an agent's own test
// tool speaks to it: bearer token in the handshake, one call at a time,
// events kept aside while a reply is awaited. Blocking; one thread.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "common/error/error.h"
#include "common/json/json.h"

namespace morvalix::browser::browsertest {

class DevToolsClient {
 public:
  // The HTTP status of the handshake on "ws://host:port/path" (101 when
  // connected), or 0 when nothing answered.
  struct Dialed {
    int status = 0;
    std::string body;
    std::unique_ptr<DevToolsClient> client;
  };
  static Dialed Dial(const std::string& url, const std::string& token,
                     const std::map<std::string, std::string>& headers = {});
  ~DevToolsClient();

  // The whole reply message ({id, result} or {id, error}); an error when the
  // link ends or nothing came within `limit`.
  Result<json::Value> Call(const std::string& method, json::Value params = json::Value::object(),
                           const std::string& session = "",
                           std::chrono::milliseconds limit = std::chrono::seconds(15));
  // Runtime.evaluate on a session: the reply's result record {type, value |
  // objectId, ...}.
  Result<json::Value> Evaluate(const std::string& session, const std::string& expression, bool by_value = true);
  // Waits until the session's page shows `url` and has loaded.
  bool LoadedWithin(const std::string& session, const std::string& url, std::chrono::milliseconds limit);
  // Sends a raw text frame.
  Result<void> Send(const std::string& text);
  // The next message of any kind within `limit`.
  Result<json::Value> Next(std::chrono::milliseconds limit);
  // Whether the server closed the link within `limit` (messages on the way are skipped).
  bool ClosedWithin(std::chrono::milliseconds limit);
  // Events that came while a reply was awaited, oldest first.
  std::deque<json::Value>& Events() { return events_; }

  struct Impl;

 private:
  explicit DevToolsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::deque<json::Value> events_;
  long long next_id_ = 0;
};

}  // namespace morvalix::browser::browsertest
