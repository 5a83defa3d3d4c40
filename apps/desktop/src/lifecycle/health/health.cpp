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
  if ((*count)++ > 0) return CURL_SOCKET_BAD;
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

struct Client {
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
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (payload) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size()));
      }
    }
    // Set here, not when built: the client is moved after construction.
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_OPENSOCKETDATA, &sockets);
    curl_easy_setopt(curl.get(), CURLOPT_URL, (base + target).c_str());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
    if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
};

Result<Client> client(const connection::Connection& c) {
  Client cl;
  cl.curl.reset(curl_easy_init());
  if (!cl.curl) return fail(ErrHealthFailed);
  CURL* h = cl.curl.get();
  cl.base = "http://" + c.addr;
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns off every proxy, those named in the environment too.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_once);
  return cl;
}

}  // namespace

Result<nlohmann::json> get(std::string_view path) { return send("GET", path, nullptr); }

Result<Answer> exchange(const Exchange& request) {
  auto conn = connection::read();
  if (!conn) return fail(conn.error());
  auto cl = client(*conn);
  if (!cl) return fail(cl.error());
  // One limit for the proof and the request together.
  const auto deadline = std::chrono::steady_clock::now() + request.limit;
  curl_easy_setopt(cl->curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));

  auto nonce = linkproof::new_nonce();
  if (!nonce) return fail(ErrHealthFailed);
  const auto proof_status =
      cl->get(std::string(linkproof::kPath) + "?" + std::string(linkproof::kNonceParam) + "=" + *nonce, nullptr);
  if (!proof_status || *proof_status != 200) return fail(ErrHealthFailed);
  auto proof = nlohmann::json::parse(cl->body, nullptr, false);
  if (!proof.is_object() || !proof.contains("proof") || !proof["proof"].is_string() ||
      !linkproof::check(conn->token, *nonce, proof["proof"].get<std::string>())) {
    return fail(ErrHealthFailed);
  }

  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return fail(ErrHealthFailed);
  curl_easy_setopt(cl->curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));

  std::unique_ptr<curl_slist, ListDeleter> headers(
      curl_slist_append(nullptr, ("Authorization: Bearer " + conn->token).c_str()));
  for (const auto& line : request.headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));
  if (request.body) {
    // Without this curl holds a large body back for a second waiting on a
    // 100 Continue the server never sends.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
  }
  const auto status = cl->perform(request.method, request.target, headers.get(), request.body);
  if (!status) return fail(ErrHealthFailed);
  return Answer{*status, std::move(cl->body)};
}

Result<nlohmann::json> send(std::string_view method, std::string_view path, const nlohmann::json& body) {
  Exchange request{.method = std::string(method), .target = std::string(path), .limit = std::chrono::milliseconds(kTimeoutMs)};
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
    if (!a.contains(name) || !a[name].is_number_unsigned()) return fail(ErrCapacityInvalid);
    sum += a[name].get<std::uint64_t>();
  }
  if (!a.contains("busy") || !a["busy"].is_boolean()) return fail(ErrCapacityInvalid);
  // Members that disagree with the server's own verdict are no count to act on.
  if (a["busy"].get<bool>() != (sum > 0)) return fail(ErrCapacityInvalid);
  return sum;
}

Result<std::uint64_t> active() {
  auto a = get("/v1/update/state");
  if (!a) return fail(a.error());
  return decode_active(*a);
}

}  // namespace morvalix::desktop::lifecycle::health
