// A response writer that keeps what a handler wrote, for handler tests that
// do not need a socket.
#pragma once

#include <string>

#include "server/internal/httpapi/http/http.h"

namespace morvalix::testing {

// Stores what a handler writes in public fields, which a test reads directly once the handler
// returns. The first status sticks: a later write_header changes nothing, and a body written
// before one implies 200. A status of 0 means nothing was written.
class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers; }
  void write_header(int s) override {
    if (status == 0) status = s;
  }
  bool write(std::string_view b) override {
    if (status == 0) status = 200;
    body += b;
    return true;
  }
  bool can_flush() const override { return flushable; }
  bool flush() override {
    ++flushes;
    return flushable;
  }
  void close_after() override { closes = true; }

  http::Headers headers;
  int status = 0;
  std::string body;
  int flushes = 0;
  bool flushable = true;
  bool closes = false;
};

inline http::Request make_request(std::string method, std::string target, std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  // "/v1/x?a=1" gives path "/v1/x" and raw_query "a=1"; without a '?', npos makes substr take the
  // whole target.
  auto q = r.target.find('?');
  r.path = http::percent_decode(r.target.substr(0, q), false);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  r.body = std::move(body);
  return r;
}

}  // namespace morvalix::testing
