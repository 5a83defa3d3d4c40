/*
 * Sends HTTP requests to the desktop's server over loopback, and the token goes out after the
 * listener has proved it knows it. A Link holds one curl handle and its answer buffer; client()
 * configures it, prove() runs the nonce check on it, and perform() then carries the real request
 * over the same socket. The free exchange() builds a Link for each call, and send(), get(),
 * health() and active() are layers over it that turn the answer into JSON or checked values.
 * Client keeps its Link between calls and proves it again when the connection has to be replaced.
 */
#include "apps/desktop/src/lifecycle/health/health.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>

#include "apps/desktop/src/connection/connection.h"
#include "apps/desktop/src/lifecycle/health/curl_handles.h"
#include "common/linkproof/linkproof.h"

namespace morvalix::desktop::lifecycle::health {

namespace {

constexpr long kTimeoutMs = 2000;

using curlh::collect;
using curlh::CurlDeleter;
using curlh::ListDeleter;

// One socket per probe: the proof is worth something only for the
// connection it came over, so a second connect (the server closed the first)
// is refused and the token never goes out on it.
curl_socket_t open_once(void* opened, curlsocktype, curl_sockaddr* addr) {
  auto* count = static_cast<int*>(opened);
  // The count rises for a refused attempt too, so a value above 1 afterwards tells
  // Client::exchange that curl wanted a second connection.
  if ((*count)++ > 0) return CURL_SOCKET_BAD;
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

struct Link {
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::string base;
  std::string body;
  int sockets = 0;

  // The status of GET target, the answer in body; nullopt on a transport failure.
  std::optional<long> get(const std::string& target, curl_slist* headers) {
    return perform("GET", target, headers, nullptr);
  }

  std::optional<long> perform(const std::string& method, const std::string& target, curl_slist* headers,
                              const std::string* payload) {
    body.clear();
    CURL* h = curl.get();
    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      // A kept handle remembers the last custom method; without this reset the proof's GET after a
      // PUT would still go out as PUT.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (payload) {
        // curl keeps this pointer without copying, so the payload must live until the transfer
        // ends. The size is given separately because a body may contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
      }
    }
    // Set here, not when built: the client is moved after construction.
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_OPENSOCKETDATA, &sockets);
    curl_easy_setopt(curl.get(), CURLOPT_URL, (base + target).c_str());
    // The null list passed for a proof also clears the headers of an earlier request; otherwise
    // proving a replacement connection would send the token along with the question.
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
};

Result<Link> client(const std::string& addr) {
  Link cl;
  cl.curl.reset(curl_easy_init());
  if (!cl.curl) return fail(ErrHealthFailed);
  CURL* h = cl.curl.get();
  cl.base = "http://" + addr;
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // A redirect comes back as a plain 3xx answer, so the token is not carried on to another
  // address; send() then rejects the status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns off every proxy, those named in the environment too.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  // Timeouts must not rely on signals, since these requests may run on several threads of the
  // process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_once);
  return cl;
}

// The proof on cl's connection: the listener shows it knows the token
// without being sent it.
bool prove(Link& cl, const std::string& token) {
  // Each proof has its own nonce, so an answer recorded for an earlier one does not match.
  auto nonce = linkproof::new_nonce();
  if (!nonce) return false;
  const auto status =
      cl.get(std::string(linkproof::kPath) + "?" + std::string(linkproof::kNonceParam) + "=" + *nonce, nullptr);
  if (!status || *status != 200) return false;
  // Parsing without exceptions turns bad text into a discarded value, which is not an object and
  // so ends as false.
  auto proof = nlohmann::json::parse(cl.body, nullptr, false);
  return proof.is_object() && proof.contains("proof") && proof["proof"].is_string() &&
         linkproof::check(token, *nonce, proof["proof"].get<std::string>());
}

std::unique_ptr<curl_slist, ListDeleter> request_headers(const std::string& token, const Exchange& request) {
  std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str()));
  // curl_slist_append returns the same head for a list that already has entries. The holder must
  // release it first, or reset() would free the list it has just been given.
  for (const auto& line : request.headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));
  if (request.body) {
    // Without this curl holds a large body back for a second waiting on a
    // 100 Continue the server never sends.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
  }
  return headers;
}

// Rounds toward zero: 0.4 ms left gives 0, and a passed deadline gives 0 or less. Callers give up
// in both cases.
long left_ms(std::chrono::steady_clock::time_point deadline) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
}

}  // namespace

// What Client keeps between calls. The link belongs to exactly this addr and token, and proven
// speaks for the link's current connection, so it must drop to false whenever that connection is
// lost.
struct Client::Impl {
  std::optional<Link> link;
  std::string addr;
  std::string token;
  bool proven = false;
  std::size_t connections = 0;
};

Client::Client() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
Client::~Client() = default;

std::size_t Client::connections() const { return impl_->connections; }

// Suppose the server closed the kept connection: the request starts with sockets at 1, curl asks
// for a new socket, open_once refuses it and the count becomes 2. The second attempt then resets
// the count to 0, proves the new connection, and sends the request there. Both attempts share one
// deadline.
Result<Answer> Client::exchange(const std::string& addr, const std::string& token, const Exchange& request) {
  const auto deadline = std::chrono::steady_clock::now() + request.limit;
  Impl& m = *impl_;
  // Another address or token needs a new handle, because the old proof says nothing about them.
  // Replacing the link also closes its connection.
  if (!m.link || m.addr != addr || m.token != token) {
    auto made = client(addr);
    if (!made) return fail(made.error());
    m.link = std::move(*made);
    m.addr = addr;
    m.token = token;
    m.proven = false;
  }
  Link& cl = *m.link;
  auto headers = request_headers(token, request);
  // Twice at most: a kept connection the server has closed since is
  // replaced by one proven afresh.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (left_ms(deadline) <= 0) break;
    curl_easy_setopt(cl.curl.get(), CURLOPT_TIMEOUT_MS, left_ms(deadline));
    if (!m.proven) {
      cl.sockets = 0;
      if (!prove(cl, token)) break;
      m.proven = true;
      m.connections += static_cast<std::size_t>(cl.sockets);
    }
    // Any socket after the proven one is refused before a byte goes out.
    cl.sockets = 1;
    if (left_ms(deadline) <= 0) break;
    curl_easy_setopt(cl.curl.get(), CURLOPT_TIMEOUT_MS, left_ms(deadline));
    const auto status = cl.perform(request.method, request.target, headers.get(), request.body);
    // Moving the body out is fine for a kept link, as perform() clears it before the next answer.
    if (status) return Answer{*status, std::move(cl.body)};
    // A timeout or a broken answer leaves the count at 1 and is not retried, so the server does
    // not receive such a request twice.
    const bool reconnect = cl.sockets > 1;
    m.proven = false;
    if (!reconnect) break;
  }
  // Dropping the link on failure makes the next call start with a new handle and a new proof.
  m.link.reset();
  return fail(ErrHealthFailed);
}

Result<nlohmann::json> get(std::string_view path) { return send("GET", path, nullptr); }

// The one-shot form has no retry. The socket count is not reset after the proof, so if the server
// closes the connection in between, the request fails instead of reaching an unproven listener.
Result<Answer> exchange(const Exchange& request) {
  auto conn = connection::read();
  if (!conn) return fail(conn.error());
  auto cl = client(conn->addr);
  if (!cl) return fail(cl.error());
  // One limit for the proof and the request together.
  const auto deadline = std::chrono::steady_clock::now() + request.limit;
  curl_easy_setopt(cl->curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  if (!prove(*cl, conn->token)) return fail(ErrHealthFailed);

  const long left = left_ms(deadline);
  // Must stop here, since curl reads a timeout of 0 as no limit at all.
  if (left <= 0) return fail(ErrHealthFailed);
  curl_easy_setopt(cl->curl.get(), CURLOPT_TIMEOUT_MS, left);
  auto headers = request_headers(conn->token, request);
  const auto status = cl->perform(request.method, request.target, headers.get(), request.body);
  if (!status) return fail(ErrHealthFailed);
  return Answer{*status, std::move(cl->body)};
}

Result<nlohmann::json> send(std::string_view method, std::string_view path, const nlohmann::json& body) {
  Exchange request{.method = std::string(method), .target = std::string(path), .limit = std::chrono::milliseconds(kTimeoutMs)};
  // Declared outside the branch because request.body points at it until exchange() returns.
  std::string payload;
  if (!body.is_null()) {
    payload = body.dump();
    request.headers.push_back("Content-Type: application/json");
    request.body = &payload;
  }
  auto answer = exchange(request);
  if (!answer) return fail(answer.error());
  if (answer->status < 200 || answer->status > 299) return fail(ErrHealthFailed);
  if (answer->body.empty()) return nlohmann::json();
  auto parsed = nlohmann::json::parse(answer->body, nullptr, false);
  if (parsed.is_discarded()) return fail(ErrHealthFailed);
  return parsed;
}

// Instance and server are required. A runner that is absent or null gives an empty optional, but
// one that is present and unreadable fails the whole answer.
Result<Health> decode_health(const nlohmann::json& a) {
  if (!a.is_object() || !a.contains("instance") || !a["instance"].is_string() || !a.contains("server")) {
    return fail(ErrHealthFailed);
  }
  Health h;
  h.instance = a["instance"].get<std::string>();
  auto server = runtime::read_version(a["server"].dump());
  if (!server) return fail(ErrHealthFailed);
  h.server = *server;
  if (a.contains("runner") && !a["runner"].is_null()) {
    auto runner = runtime::read_version(a["runner"].dump());
    if (!runner) return fail(ErrHealthFailed);
    h.runner = *runner;
  }
  return h;
}

Result<Health> health() {
  auto a = get("/v1/health");
  if (!a) return fail(a.error());
  return decode_health(*a);
}

Result<std::uint64_t> decode_active(const nlohmann::json& a) {
  if (!a.is_object()) return fail(ErrCapacityInvalid);
  std::uint64_t sum = 0;
  for (const char* name : {"runs", "work", "terminals"}) {
    // Refuses negative and fractional numbers as well as text: -1 and 1.5 are both invalid, while
    // 0 passes.
    if (!a.contains(name) || !a[name].is_number_unsigned()) return fail(ErrCapacityInvalid);
    sum += a[name].get<std::uint64_t>();
  }
  if (!a.contains("busy") || !a["busy"].is_boolean()) return fail(ErrCapacityInvalid);
  // Members that disagree with the server's own verdict are no count to act on.
  if (a["busy"].get<bool>() != (sum > 0)) return fail(ErrCapacityInvalid);
  return sum;
}

// Connection and transport errors keep their own code; capacity_invalid is for an answer that
// arrived but does not add up.
Result<std::uint64_t> active() {
  auto a = get("/v1/update/state");
  if (!a) return fail(a.error());
  return decode_active(*a);
}

}  // namespace morvalix::desktop::lifecycle::health
