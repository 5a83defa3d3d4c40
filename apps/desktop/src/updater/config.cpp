/*
 * Turns the configured feed into request addresses, fetches answers from the service and compares
 * versions with the policy's floor. Config::named() accepts only an https base without a query,
 * which the address functions rely on when they append a path and "?channel=". get() makes one
 * blocking transfer with a capped answer and reports every failure as ErrNetwork.
 */
#include "apps/desktop/src/updater/config.h"

#include <curl/curl.h>

#include <boost/url/parse.hpp>

#include <mutex>

#include "apps/desktop/src/lifecycle/health/curl_handles.h"
#include "common/semver/semver.h"

namespace morvalix::desktop::updater::config {

namespace {

std::string_view without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

std::string endpoint(std::string_view base, std::string_view path, model::Channel c) {
  std::string out(without_trailing_slashes(base));
  out += path;
  out += "?channel=";
  out += model::channel_text(c);
  return out;
}

bool accepted(std::string_view text) {
  auto u = boost::urls::parse_uri(text);
  if (!u) return false;
  std::string scheme(u->scheme());
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A base with its own query is refused because endpoint() adds one.
  return scheme == "https" && u->has_authority() && !u->encoded_host().empty() && !u->has_query();
}

struct Sink {
  std::string body;
  bool over = false;
};

// Stops the transfer once the answer passes the limit.
std::size_t collect_limited(char* data, std::size_t size, std::size_t n, void* out) {
  auto* sink = static_cast<Sink*>(out);
  const std::size_t len = size * n;
  // Tested before appending, so the body never exceeds the limit; an answer of exactly that size
  // passes.
  if (sink->body.size() + len > kAnswerLimit) {
    sink->over = true;
    // Taking fewer bytes than offered makes libcurl abort the transfer.
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

}  // namespace

// Takes an object with "baseUrl" or an array of exactly one string; any other form gives no feed.
std::optional<Config> Config::named(const Settings& s) {
  if (!s.feed) return std::nullopt;
  const json::Ordered* base = nullptr;
  if (s.feed->is_object()) {
    auto it = s.feed->find("baseUrl");
    if (it != s.feed->end()) base = &*it;
  } else if (s.feed->is_array() && s.feed->size() == 1) {
    base = &(*s.feed)[0];
  }
  if (!base || !base->is_string()) return std::nullopt;
  const auto& text = base->get_ref<const std::string&>();
  if (!accepted(text)) return std::nullopt;
  return Config{text};
}

std::string policy_url(std::string_view base, model::Channel c) { return endpoint(base, "/policy", c); }

std::string history_url(std::string_view base, model::Channel c) { return endpoint(base, "/history", c); }

std::string release_url(std::string_view base, model::Channel c) {
  // The placeholders stay in the text and must be filled in before the address is requested.
  return endpoint(base, "/{{target}}/{{arch}}/{{current_version}}", c);
}

Result<Response> get(const Settings& s, const std::string& url) {
  static std::once_flag once;
  // Once per process, as checks and history requests can come from different threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curlh::Easy h(curl_easy_init());
  if (!h) return fail(ErrNetwork);
  CURL* c = h.get();
  Sink sink;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The feed's address is https by the acceptance rule; nothing else is asked.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy turns off every proxy, those named in the environment too.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kRequestTimeout).count()));
  // Keeps libcurl from using signals for timeouts, which do not mix with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Ends early when the announced size is too large; collect_limited() covers answers that
  // announce none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kAnswerLimit));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_limited);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (!s.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file.c_str());
  if (curl_easy_perform(c) != CURLE_OK || sink.over) return fail(ErrNetwork);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so a 302 is returned with its own body, as is a 204.
  if (status >= 400 && status <= 599) return fail(ErrNetwork);
  return Response{status, std::move(sink.body)};
}

Result<bool> requires_update(const model::Policy& p, std::string_view version) {
  // Read first, so a malformed version fails even without a floor.
  auto v = semver::parse(version);
  if (!v) return fail(ErrPolicyInvalid);
  if (!p.min_version) return false;
  auto floor = semver::parse(*p.min_version);
  if (!floor) return fail(ErrPolicyInvalid);
  // Strictly below: a version equal to the floor needs no update.
  return *v < *floor;
}

Result<void> retain_floor(model::Policy& p, const model::Policy& o) {
  if (!p.min_version) {
    p.min_version = o.min_version;
    return {};
  }
  auto lower = requires_update(o, *p.min_version);
  if (!lower) return fail(lower.error());
  if (*lower) p.min_version = o.min_version;
  return {};
}

}  // namespace morvalix::desktop::updater::config
