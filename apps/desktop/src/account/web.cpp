/*
 * Talks to the account service over HTTPS with libcurl. connect() checks the configured address
 * and builds a Web, whose identity() is the base, ending in "/", that request paths are appended
 * to. Each request goes through send(), which makes a fresh transfer, lets a predicate on the
 * status decide whether the body is read, and returns an Answer once a final head has arrived. The
 * callers then map status and body to a session, a user or an error; the form requests reach
 * send() by way of post(), which adds the client id. Free functions at the end turn feedback
 * answers into codes and waiting times.
 */
#include "apps/desktop/src/account/web.h"

#include <curl/curl.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <vector>

#include "apps/desktop/src/account/device.h"
#include "apps/desktop/src/feedback/outbox.h"
#include "apps/desktop/src/feedback/validate.h"
#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "common/runtime/instance.h"

namespace morvalix::desktop::account {

namespace {

constexpr std::string_view kTokenPath = "api/auth/oauth2/token";
constexpr std::string_view kRevokePath = "api/auth/oauth2/revoke";
constexpr std::string_view kProfilePath = "api/desktop/me";
constexpr std::string_view kAuthorizePath = "api/auth/oauth2/authorize";
constexpr std::string_view kFeedbackPath = "api/feedback";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kJsonType = "application/json";
constexpr std::uint64_t kDefaultRetry = 60;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Headers = std::unique_ptr<curl_slist, ListDeleter>;

Easy new_transfer() {
  static std::once_flag once;
  // libcurl's global setup has to be done once and before the first handle; call_once also makes
  // threads that arrive together wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Easy(curl_easy_init());
}

// What one transfer has seen of its answer.
struct Reception {
  // Points to the predicate given to send(), which outlives the transfer. on_body asks it with the
  // final status.
  const std::function<bool(long)>* wanted = nullptr;
  CURL* handle = nullptr;
  long status = 0;
  bool head = false;
  bool over = false;
  bool skipped = false;
  std::string body;
  std::optional<std::string> retry_after;
};

// Accepts tab and the printable ASCII range from space to "~"; a Retry-After with other bytes is
// treated as if it had not been sent.
bool visible(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
    v.remove_suffix(1);
  }
  return v;
}

// The blank line that ends a final (not 1xx) head marks the answer as received.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* out) {
  auto* r = static_cast<Reception*>(out);
  // libcurl hands over one header line at a time, with its line end and without a closing NUL, so
  // the length has to come from the sizes.
  const std::string_view line(data, size * n);
  // Each head (a 1xx one too) starts afresh.
  if (line.starts_with("HTTP/")) r->retry_after.reset();
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto value = trim_ows(line.substr(colon + 1));
    if (name == "retry-after" && visible(value)) r->retry_after = std::string(value);
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(r->handle, CURLINFO_RESPONSE_CODE, &code);
    // A 1xx head ends in a blank line too but is not the answer, so waiting goes on for the final
    // one.
    if (code >= 200) {
      r->status = code;
      r->head = true;
    }
  }
  return size * n;
}

// Ends the transfer once a body is not wanted or passes the limit.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* out) {
  auto* r = static_cast<Reception*>(out);
  const std::size_t len = size * n;
  // The head is complete before the first body bytes arrive, so status is already set. Returning 0
  // for a non-empty block makes libcurl stop with a write error, which send() turns into an Answer
  // that is not readable but keeps its status.
  if (!(*r->wanted)(r->status)) {
    r->skipped = true;
    return 0;
  }
  // Tested before appending, so body never grows past kAnswerLimit; a body of exactly that length
  // is still taken.
  if (r->body.size() + len > kAnswerLimit) {
    r->over = true;
    return 0;
  }
  r->body.append(data, len);
  return len;
}

bool add(Headers& list, const char* line) {
  // On failure the result is null and the old list is untouched, so list goes on owning it. On
  // success the result is the head of the same list, so list must let go of it before the reset,
  // or the reset would free the lines just kept.
  curl_slist* next = curl_slist_append(list.get(), line);
  if (!next) return false;
  list.release();
  list.reset(next);
  return true;
}

// An answer cut short, too long or skipped is refused before parsing, so a partial body is never
// taken for a whole one.
Result<json::Ordered> read_object(const Web::Answer& a) {
  if (!a.readable) return fail("answer unreadable");
  auto v = jsonread::parse(a.body);
  if (!v) return fail(v.error());
  if (!v->is_object()) return fail("answer not an object");
  return std::move(*v);
}

// A body that cannot be read as tokens gives ErrExchangeFailed; one that reads but breaks the
// limits gives ErrInvalidSession. The type is compared without regard to case, the lifetime must
// be 1 to 900 seconds, and both tokens must have 20 to 512 bytes.
Result<Session> session_of(const Web::Answer& a) {
  auto v = read_object(a);
  if (!v) return fail(ErrExchangeFailed);
  jsonread::ObjectReader r(*v, "tokens", jsonread::Unknown::ignore);
  Session s;
  s.name = r.req<std::string>("name");
  s.access_token = r.req<std::string>("access_token");
  s.refresh_token = r.req<std::string>("refresh_token");
  s.lifetime = r.req<std::uint64_t>("expires_in");
  const auto type = r.req<std::string>("token_type");
  if (!r.finish()) return fail(ErrExchangeFailed);
  std::string lower = type;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto token_ok = [](const std::string& t) { return t.size() >= 20 && t.size() <= 512; };
  if (lower != "bearer" || s.lifetime < 1 || s.lifetime > 900 || !token_ok(s.access_token) ||
      !token_ok(s.refresh_token)) {
    return fail(ErrInvalidSession);
  }
  return s;
}

// Only the three codes that refuse the grant itself become ErrRevoked. An unreadable body or
// another code says nothing certain about the token and gives ErrExchangeFailed.
Error token_error_of(const Web::Answer& a) {
  auto v = read_object(a);
  if (!v) return ErrExchangeFailed;
  jsonread::ObjectReader r(*v, "token error", jsonread::Unknown::ignore);
  const auto code = r.req<std::string>("error");
  if (!r.finish()) return ErrExchangeFailed;
  if (code == "invalid_grant" || code == "invalid_token" || code == "access_denied") return ErrRevoked;
  return ErrExchangeFailed;
}

// A header line must not be able to carry a second one.
bool header_safe(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string Web::identity() const { return std::string(url_.buffer()); }

// body decides the method: null sends a GET, a pointer sends a POST, even with an empty string
// behind it. content_type is used only with a body. An error is returned only when no final head
// came; a transfer that breaks off later still gives its status, with readable false.
Result<Web::Answer> Web::send(std::string_view path, std::string_view authorization, const std::string* body,
                              std::string_view content_type, const std::function<bool(long)>& wanted) const {
  Easy easy = new_transfer();
  if (!easy) return fail(ErrConnectionFailed);
  CURL* h = easy.get();
  Headers headers;
  // libcurl's own "Accept: */*" (and "Expect" on a larger body) go: the
  // request carries only what it needs.
  bool ok = add(headers, "Accept:") && add(headers, "Expect:");
  std::string auth_line;
  if (!authorization.empty()) {
    auth_line = "Authorization: ";
    auth_line += authorization;
    ok = ok && add(headers, auth_line.c_str());
  }
  const std::string type_line = "Content-Type: " + std::string(content_type);
  if (body) ok = ok && add(headers, type_line.c_str());
  if (!ok) return fail(ErrConnectionFailed);

  const std::string address = identity() + std::string(path);
  Reception r;
  r.wanted = &wanted;
  r.handle = h;
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // This sets the lowest TLS version accepted; newer ones may still be negotiated.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // A redirect is handed back as an ordinary answer, so the token and the form are not sent on to
  // another address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns off every proxy, those named in the environment too.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kRequestTimeout).count()));
  // Keeps libcurl from using signals for its timeouts, which would not go well with other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  // r, the header list and the body are used by pointer, not copied, so they must stay alive until
  // curl_easy_perform returns.
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
  // Takes the place of the default CA bundle for this transfer; with an empty setting libcurl's
  // default stays.
  if (!settings_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());
  if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  const CURLcode rc = curl_easy_perform(h);
  // Only a head that arrived makes an answer; the error text of libcurl may
  // name the address and is not passed on.
  if (!r.head) return fail(ErrConnectionFailed);
  Answer a;
  a.status = r.status;
  // A timeout after the head leaves rc as an error, so what came of the body is dropped and only
  // the status and Retry-After remain.
  a.readable = rc == CURLE_OK && !r.over && !r.skipped;
  if (a.readable) a.body = std::move(r.body);
  a.retry_after = std::move(r.retry_after);
  return a;
}

Result<Web::Answer> Web::post(std::string_view path, const form::Pairs& pairs,
                              const std::function<bool(long)>& wanted) const {
  form::Pairs all;
  all.reserve(pairs.size() + 1);
  all.emplace_back("client_id", std::string(client_id()));
  all.insert(all.end(), pairs.begin(), pairs.end());
  const std::string body = form::serialize(all);
  return send(path, {}, &body, kFormType, wanted);
}

Result<Session> Web::tokens(const form::Pairs& pairs) const {
  // The body of a 5xx answer is not read, since its status alone decides the result. A 3xx or 4xx
  // body is wanted for its error code.
  auto answer = post(kTokenPath, pairs, [](long status) { return status < 500 || status > 599; });
  if (!answer) return fail(answer.error());
  if (answer->status >= 200 && answer->status <= 299) return session_of(*answer);
  if (answer->status >= 500 && answer->status <= 599) return fail(ErrConnectionFailed);
  return fail(token_error_of(*answer));
}

Result<Session> Web::exchange(std::string_view code, std::string_view verifier, std::string_view redirect_uri) const {
  return tokens({{"grant_type", "authorization_code"},
                 {"code", std::string(code)},
                 {"code_verifier", std::string(verifier)},
                 {"redirect_uri", std::string(redirect_uri)}});
}

Result<Session> Web::refresh(std::string_view refresh_token) const {
  return tokens({{"grant_type", "refresh_token"}, {"refresh_token", std::string(refresh_token)}});
}

Result<void> Web::revoke(std::string_view refresh_token) const {
  auto answer = post(kRevokePath, {{"token", std::string(refresh_token)}, {"token_type_hint", "refresh_token"}},
                     [](long) { return false; });
  // The body is never wanted here, so a transfer that carries one ends early. That does not count
  // as a failure, because the status is already known and is all that is checked.
  if (!answer) return fail(answer.error());
  if (answer->status < 200 || answer->status > 299) return fail(ErrConnectionFailed);
  return {};
}

Result<User> Web::profile(const Session& session) const {
  // Checked before sending, because the token is copied into a header line as it stands.
  if (!header_safe(session.access_token)) return fail(ErrInvalidSession);
  auto answer =
      send(kProfilePath, "Bearer " + session.access_token, nullptr, {}, [](long status) { return status == 200; });
  if (!answer) return fail(answer.error());
  // Only 401 means that the service refuses the token; any other status but 200 is reported like a
  // failed connection, so it does not pass for a revoked session.
  if (answer->status == 401) return fail(ErrRevoked);
  if (answer->status != 200) return fail(ErrConnectionFailed);
  auto v = read_object(*answer);
  if (!v) return fail(ErrInvalidSession);
  jsonread::ObjectReader r(*v, "profile", jsonread::Unknown::ignore);
  User u;
  u.name = r.req<std::string>("name");
  u.email = r.get_or<std::string>("email", "");
  const bool verified = r.req<bool>("email_verified");
  u.device_id = r.get_or<std::string>("device_id", "");
  if (!r.finish()) return fail(ErrInvalidSession);
  // An account whose e-mail is not verified is treated as revoked, though the service accepted the
  // token. A missing "email_verified" is a malformed answer instead and fails at finish() above.
  if (!verified) return fail(ErrRevoked);
  return u;
}

feedback::Answer<std::string> Web::feedback(const Session& session, const json::Ordered& report) const {
  // The report is validated first, so an invalid one is refused without a request, and the
  // validated form is what gets sent.
  auto valid = feedback::validate(report);
  if (!valid) return std::unexpected(std::move(valid.error()));
  // A token that cannot be a header line is as good as refused.
  if (!header_safe(session.access_token)) return feedback::refuse(feedback::kUnauthorized);
  const std::string body = feedback::compact(*valid);
  auto answer = send(kFeedbackPath, "Bearer " + session.access_token, &body, kJsonType, [](long) { return true; });
  if (!answer) return feedback::refuse(feedback::kNetwork);
  json::Ordered v;
  // An unreadable or malformed body leaves v without an object, and the status alone then decides
  // the outcome.
  if (answer->readable) {
    if (auto parsed = jsonread::parse(answer->body)) v = std::move(*parsed);
  }
  // Success needs a non-empty string "id" besides the 201; without it the caller would have no
  // reference to the report, so the operation counts as failed.
  if (answer->status == 201) {
    if (v.is_object()) {
      if (auto it = v.find("id"); it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        return it->get<std::string>();
      }
    }
    return feedback::refuse(feedback::kOperationFailed);
  }
  std::optional<std::string> code;
  if (v.is_object()) {
    if (auto it = v.find("code"); it != v.end() && it->is_string()) code = it->get<std::string>();
  }
  const auto chosen = feedback_code(answer->status, code);
  // Only a rate limit carries a waiting time; on other statuses a Retry-After is ignored.
  if (answer->status != 429) return feedback::refuse(chosen);
  return feedback::refuse(chosen, retry_after_seconds(answer->retry_after, feedback::now_seconds()));
}

Result<void> Web::validate_issuer(const std::optional<std::string>& issuer) const {
  if (!issuer || *issuer != identity() + "api/auth") return fail(ErrInvalidCallback);
  return {};
}

Result<std::string> Web::authorize(const AuthorizeRequest& request) const {
  auto ref = boost::urls::parse_relative_ref(kAuthorizePath);
  if (!ref) return fail(ErrInvalidUrl);
  boost::urls::url address;
  // The path has no leading "/" and the base ends in one, so resolving gives the base followed by
  // the path.
  if (!boost::urls::resolve(url_, *ref, address)) return fail(ErrInvalidUrl);

  auto instance = runtime::Instance::current();
  const std::string instance_name = instance ? instance->name : std::string();
  form::Pairs query = {
      {"client_id", std::string(client_id())},
      {"response_type", "code"},
      {"scope", "desktop offline_access"},
      {"redirect_uri", request.redirect_uri},
      {"state", request.state},
      {"code_challenge", request.code_challenge},
      {"code_challenge_method", request.challenge_method},
      {"kind", request.kind},
      {"lang", request.language == "tr" ? "tr" : "en"},
      {"device_name", device::name(settings_)},
      {"app_version", settings_.version},
      {"platform", "linux"},
  };
  // The parameter is left out when there is no device key, not sent empty.
  if (auto key = device::key(settings_, instance_name)) query.emplace_back("device_key", std::move(*key));
  // Every byte the serializer writes is valid in a query as it stands.
  address.set_encoded_query(form::serialize(query));
  return std::string(address.buffer());
}

std::string Web::completion(std::string_view language, const std::optional<std::string>& error) const {
  std::string out = identity();
  // Turkish pages sit at the root and every other language leads to "en/": "tr" gives
  // "desktop/done" after the base, "de" gives "en/desktop/done". The error's text is not put into
  // the address, only the fact that there was one.
  if (language != "tr") out += "en/";
  out += "desktop/done";
  if (error) out += "?error=1";
  return out;
}

// Takes seconds or an HTTP date and returns at least 1: "+30" gives 30, "0" gives 1, a date 90
// seconds after now gives 90 and a past one gives 1. A missing, empty or unreadable value, or a
// number too large for 64 bits, gives the default of 60.
std::uint64_t retry_after_seconds(const std::optional<std::string>& value, std::int64_t now) {
  if (!value || value->empty()) return kDefaultRetry;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size()) return std::max<std::uint64_t>(n, 1);
    return kDefaultRetry;
  }
  const time_t at = curl_getdate(value->c_str(), nullptr);
  if (at == -1) return kDefaultRetry;
  const std::int64_t left = static_cast<std::int64_t>(at) - now;
  return left < 1 ? 1 : static_cast<std::uint64_t>(left);
}

// The service's own code counts only if the table lists it for that status; otherwise the first
// code of the row is used, and an unlisted status gives kOperationFailed. A 401 whose body names
// the rate limit code thus stays unauthorized.
std::string_view feedback_code(long status, const std::optional<std::string>& body_code) {
  using namespace feedback;
  static const std::pair<long, std::vector<std::string_view>> table[] = {
      {400, {kInvalidBody, kInvalidFeedback, kInvalidScreenshot}},
      {401, {kUnauthorized}},
      {403, {kInvalidOrigin}},
      {413, {kBodyTooLarge}},
      {415, {kInvalidContentType}},
      {429, {kRateLimited}},
  };
  for (const auto& [s, codes] : table) {
    if (s != status) continue;
    if (body_code) {
      for (auto c : codes) {
        // Returns the table's entry and not the caller's string, so the view does not depend on
        // body_code staying alive.
        if (c == *body_code) return c;
      }
    }
    return codes.front();
  }
  return kOperationFailed;
}

Result<Web> connect(const Settings& s) {
  auto text = configured_url(s);
  if (!text) return fail(ErrDisabled);
  auto parsed = boost::urls::parse_uri(*text);
  if (!parsed) return fail(ErrInvalidUrl);
  const auto& u = *parsed;
  const auto path = u.encoded_path();
  // Only an https origin passes, with an optional port and "/". User info, a deeper path, a query
  // or a fragment would end up in every request address and in identity(), so they are refused.
  if (u.scheme_id() != boost::urls::scheme::https || !u.has_authority() || u.has_userinfo() ||
      u.encoded_host().empty() || (!path.empty() && path != "/") || u.has_query() || u.has_fragment()) {
    return fail(ErrInvalidUrl);
  }
  // Without query or fragment, the final "/" goes at the end of the text.
  boost::urls::url base(path.empty() ? std::string(u.buffer()) + "/" : std::string(u.buffer()));
  base.normalize_scheme();
  // The handle is dropped at once; this only finds out early whether libcurl can be set up at all.
  if (!new_transfer()) return fail(ErrConnectionFailed);
  return Web(std::move(base), s);
}

}  // namespace morvalix::desktop::account
