// A small blocking HTTP/1.1 client over a plain socket, for tests that need
// the exact bytes a server sends.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvalix::testing {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  std::string raw;   // everything read
  std::optional<std::string> header(const std::string& name) const;
};

// A connection to host:port ("127.0.0.1:7317").
class Conn {
 public:
  explicit Conn(const std::string& addr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The socket, for a test that reads many connections at once.
  int fd() const { return fd_; }
  void send(const std::string& bytes);
  // Reads until `needle` has been seen in the bytes read so far, the peer
  // closes, or the time runs out; returns everything read.
  std::string read_until(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads one whole response (Content-Length, chunked or until close).
  Response read_response(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the peer closed the connection within the limit.
  bool closed_within(std::chrono::milliseconds limit);
  void close();

 private:
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection; status 0 when no answer came. The wait
// is a safety net: a large body on a loaded machine takes more than the ten
// seconds a connection's read waits by default.
Response request(const std::string& addr, const std::string& method, const std::string& target,
                 const std::map<std::string, std::string>& headers = {}, const std::string& body = "");

Response parse_response(const std::string& raw);

}  // namespace morvalix::testing
