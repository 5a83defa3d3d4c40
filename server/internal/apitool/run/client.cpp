#include "server/internal/apitool/run/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>

#include "common/text/text.h"
#include "server/internal/curlutil/curlutil.h"

namespace morvalix::apitool::run {
namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

struct Exchange {
  bool loopback_only = false;
  bool refused = false;  // a connection to another machine was refused
  BodyLimit limit;
  bool answered = false;  // a status line arrived
  bool full = false;      // the body was cut at limit.keep without draining
  Answer answer;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  std::string& body = ex->answer.body;
  const std::size_t keep = ex->limit.keep;
  const std::size_t taken = body.size() < keep ? std::min(len, keep - body.size()) : 0;
  body.append(data, taken);
  ex->answer.size += static_cast<std::int64_t>(ex->limit.drain ? len : taken);
  if (!ex->limit.drain && body.size() >= keep) {
    ex->full = true;
    return taken == len ? len : 0;  // short of len ends the transfer
  }
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim 1xx): only the last one counts.
    ex->answer.headers.clear();
    ex->answered = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name = Canonical(text::trim_space(line.substr(0, colon)));
  std::string value(text::trim_space(line.substr(colon + 1)));
  ex->answer.headers.push_back({std::move(name), std::move(value)});
  return len;
}

bool loopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(in6) || (IN6_IS_ADDR_V4MAPPED(in6) && in6->s6_addr[12] == 127);
  }
  return false;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && ex->loopback_only && !loopback(&addr->addr)) {
    ex->refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->done() ? 1 : 0;  // non-zero ends the transfer
}

// What every exchange sets alike, once per handle: plain http and https, no
// redirect followed, no signals, TLS verified, and the callbacks (their data
// pointers are the exchange's own).
void set_fixed(CURL* h) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
}

// Takes back all that one exchange set: its URL and header list (either may
// hold a private value), its method and body, and every pointer to its state.
// HTTPGET puts the method back to GET, with a body again expected (after a
// HEAD) and no upload.
void clear_exchange(CURL* h) {
  curl_easy_setopt(h, CURLOPT_URL, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, nullptr);
}

}  // namespace

std::string Canonical(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string StatusText(std::int64_t status) {
  struct Row {
    int code;
    std::string_view text;
  };
  static constexpr Row kTable[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const Row& r : kTable) {
    if (r.code == status) return std::string(r.text);
  }
  return "";
}

// The handles keep what every exchange sets alike: setting it again and
// again (a reset and a dozen options, the protocol list parsed each time)
// was a visible part of a batch's cost per request on a kept connection.
Client::Client(std::chrono::milliseconds limit, BodyLimit body)
    : limit_(limit), body_(body), pool_({.setup = set_fixed, .clear = clear_exchange}) {}

morvalix::Result<Answer> Client::Send(const Context& ctx, const Outgoing& out) {
  if (ctx.done()) return fail(make_error(ErrUnreachable));
  curlutil::HeaderList headers;
  bool typed = false, accepts = false;
  for (const Header& h : out.headers) {
    if (iequal(h.name, "Content-Length")) continue;
    std::string name = iequal(h.name, "Host") ? std::string("Host") : Canonical(h.name);
    typed = typed || name == "Content-Type";
    accepts = accepts || name == "Accept";
    // A value left empty still goes out as "Name:" followed by nothing; curl
    // would take "Name:" alone as the removal of its own header.
    if (!headers.add(h.value.empty() ? name + ";" : name + ": " + h.value)) {
      return fail(make_error(ErrInternal));
    }
  }
  // Nothing is sent that the request does not say: no form content type for
  // a body, no Accept, no wait for "100 Continue".
  if ((!typed && !headers.add("Content-Type:")) || (!accepts && !headers.add("Accept:")) ||
      !headers.add("Expect:")) {
    return fail(make_error(ErrInternal));
  }

  Exchange ex{.loopback_only = out.loopback_only, .refused = false, .limit = body_, .answer = {}};
  // Declared after the header list and the exchange, so the handle lets go
  // of both before they are gone.
  curlutil::PooledHandle handle(pool_);
  if (!handle) return fail(make_error(ErrInternal));
  CURL* h = handle.get();

  curl_easy_setopt(h, CURLOPT_URL, out.url.c_str());
  curlutil::SetTimeLimit(h, ctx, limit_);
  // A plain GET is libcurl's own default (and what a handle is given back
  // with) and is left to it.
  if (out.method != "GET" || !out.body.empty()) curlutil::SetMethod(h, out.method, out.body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  // The stop token's cancellation: the progress callback asks the context.
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<Context*>(&ctx));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.full)) {
    if (ex.refused) return fail(make_error(ErrWriteRemote));
    auto failed = [&](const Sentinel& code) {
      morvalix::Error e = make_error(code);
      return fail(ex.answered ? e.also(ErrBrokeOff) : e);
    };
    if (rc == CURLE_OPERATION_TIMEDOUT) return failed(ErrTimeout);
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.err() && ctx.err()->is(ErrDeadlineExceeded)) {
      return failed(ErrTimeout);
    }
    return failed(ErrUnreachable);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Answer& a = ex.answer;
  a.status = status;
  a.status_text = StatusText(status);
  std::stable_sort(a.headers.begin(), a.headers.end(),
                   [](const Header& x, const Header& y) { return x.name < y.name; });
  for (const Header& hd : a.headers) {
    if (hd.name == "Content-Type") {
      a.content_type = hd.value;
      break;
    }
  }
  return std::move(a);
}

}  // namespace morvalix::apitool::run
