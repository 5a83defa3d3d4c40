// The request tool's HTTP client: one exchange of an expanded request over
// libcurl, on the caller's (blocking) thread. Plain http and https only, no
// redirect followed (a 3xx is itself the answer), TLS verified, one time
// limit for the whole exchange including the drain of an overlong body, and
// the caller's context stops it. The body is kept up to kReadLimit bytes and
// the rest is only counted, so an endless answer costs bounded memory. Safe
// to share between threads: each exchange takes a handle of its own from the
// client's pool, whose handles keep their open connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "server/internal/apitool/apitool.h"
#include "server/internal/curlutil/curlutil.h"

namespace morvalix::apitool::run {

// Bytes of an answer's body that are kept: 256 KiB and 4, so a character cut
// at 256 KiB can still be told from binary data.
inline constexpr std::size_t kReadLimit = 262148;
inline constexpr std::chrono::milliseconds kExchangeLimit{30000};

// Added to a failure that came after the answer's status line: the peer
// answered, then the exchange broke off (or ran out of time) in the middle.
inline constexpr Sentinel ErrBrokeOff{"answer broke off"};

// How much of an answer's body a client keeps, and whether the rest is
// drained and counted (the request tool shows the full size) or the exchange
// ends as soon as the kept part is full (callers that only need to know the
// body was longer, and must not wait out an endless answer).
struct BodyLimit {
  std::size_t keep = kReadLimit;
  bool drain = true;
};

struct Outgoing {
  std::string method;
  std::string url;
  // As written: "Content-Length" is dropped (the body gives it), "Host" sets
  // the host that is sent, every other name goes out in canonical form.
  std::vector<Header> headers;
  std::string body;
  // Connect only to loopback addresses: a write to a host that is local by
  // name must not reach another machine through what the name resolves to.
  bool loopback_only = false;
};

struct Answer {
  std::int64_t status = 0;
  std::string status_text;
  // Canonical names in sorted order, each value as received.
  std::vector<Header> headers;
  std::string content_type;  // the first Content-Type value
  std::string body;          // at most the client's BodyLimit::keep bytes
  std::int64_t size = 0;     // every byte of the body, kept or not (when drained)
};

// "content-type" -> "Content-Type", "x-api-key" -> "X-Api-Key".
std::string Canonical(std::string_view name);

// The standard reason phrase of a status, "" for a code without one.
std::string StatusText(std::int64_t status);

class Client {
 public:
  explicit Client(std::chrono::milliseconds limit = kExchangeLimit, BodyLimit body = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // "api_timeout" when the time limit or the context's deadline ends the
  // exchange, "api_write_remote" when loopback_only met another address
  // (nothing was sent), "api_unreachable" for every other failure (a
  // cancelled context included).
  morvalix::Result<Answer> Send(const Context& ctx, const Outgoing& out);

 private:
  std::chrono::milliseconds limit_;
  BodyLimit body_;
  curlutil::HandlePool pool_;
};

}  // namespace morvalix::apitool::run
